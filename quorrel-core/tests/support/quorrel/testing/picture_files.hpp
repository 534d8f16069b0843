#pragma once
// Picture files of every kind the program reads, made from RGBA pixels, for tests of the
// decoders and of the commands that take pictures.
#include <webp/encode.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorrel/core/image_codec.hpp"

namespace quorrel::testing {

inline void put_le(std::vector<uint8_t>& v, std::size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// An uncompressed 24-bit BMP, bottom-up rows padded to four bytes, as paint programs write it.
inline std::vector<uint8_t> bmp_of(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  const uint32_t row = (w * 3 + 3) & ~3u;
  std::vector<uint8_t> v(54 + std::size_t{row} * h, 0);
  v[0] = 'B';
  v[1] = 'M';
  put_le(v, 2, static_cast<uint32_t>(v.size()), 4);
  put_le(v, 10, 54, 4);
  put_le(v, 14, 40, 4);
  put_le(v, 18, w, 4);
  put_le(v, 22, h, 4);
  put_le(v, 26, 1, 2);
  put_le(v, 28, 24, 2);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      uint8_t* q = &v[54 + std::size_t{h - 1 - y} * row + x * 3];
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
    }
  }
  return v;
}

// Lossless, so a decoded picture equals its pixels.
inline std::vector<uint8_t> webp_of(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  uint8_t* out = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), &out);
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

}  // namespace quorrel::testing
