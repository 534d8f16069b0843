#include "quorrel/core/frame.hpp"

#include <algorithm>
#include <utility>

#include "quorrel/core/worker_pool.hpp"

namespace quorrel {

std::vector<uint8_t> luma_of_rgba(std::span<const uint8_t> rgba) {
  const std::size_t n = rgba.size() / 4;
  std::vector<uint8_t> out(n);
  const uint8_t* p = rgba.data();
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    out[i] = static_cast<uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
  }
  return out;
}

std::vector<uint8_t> Frame::luma() const { return luma_of_rgba(rgba); }

void bgra_to_rgba_inplace(std::span<uint8_t> pixels) {
  constexpr std::size_t kChunk = 4096;
  const std::size_t chunks = (pixels.size() + kChunk - 1) / kChunk;
  pool::parallel_for(chunks, [&](std::size_t c) {
    uint8_t* begin = pixels.data() + c * kChunk;
    const std::size_t len = std::min(kChunk, pixels.size() - c * kChunk);
    for (std::size_t i = 0; i + 4 <= len; i += 4) {
      std::swap(begin[i], begin[i + 2]);
      begin[i + 3] = 255;
    }
  });
}

}  // namespace quorrel
