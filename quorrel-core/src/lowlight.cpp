#include "quorrel/core/lowlight.hpp"

#include <algorithm>
#include <cmath>

#include "byte_map.hpp"
#include "kernel_math.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace quorrel {
namespace {

constexpr float kTargetLuma = 118.0f;
constexpr float kActiveLimit = 0.98f;
constexpr float kNeutral = 0.995f;
constexpr float kHysteresis = 0.08f;
constexpr std::size_t kChunkBytes = 4096;

uint8_t curve_byte(int v, float exponent) {
  const float x = static_cast<float>(v) / 255.0f;
  const float y = std::pow(x, exponent) * 255.0f;
  return detail::saturate_byte(std::round(y));
}

}  // namespace

LowLight::LowLight() {
  for (int v = 0; v < 256; ++v) {
    forward_[v] = static_cast<uint8_t>(v);
    inverse_[v] = static_cast<uint8_t>(v);
  }
}

float LowLight::candidate_gamma(float mean) {
  if (!(mean >= 1.0f)) mean = 1.0f;
  if (mean >= kTargetLuma) return 1.0f;
  const float g = std::log(kTargetLuma / 255.0f) / std::log(mean / 255.0f);
  return std::clamp(g, 0.45f, 1.0f);
}

void LowLight::update(const Frame& frame) {
  const std::size_t pixels = frame.rgba.size() / 4;
  float mean = 1.0f;
  if (pixels > 0) {
    uint64_t sum = 0;
    uint64_t count = 0;
    const uint8_t* p = frame.rgba.data();
    for (std::size_t i = 0; i < pixels; i += 7) {
      const uint8_t* px = p + i * 4;
      sum += (77u * px[0] + 150u * px[1] + 29u * px[2]) >> 8;
      ++count;
    }
    mean = static_cast<float>(sum) / static_cast<float>(count);
  }
  const float candidate = candidate_gamma(mean);
  const bool big_step = std::fabs(candidate - gamma_) > kHysteresis;
  const bool back_to_neutral = candidate >= kNeutral && gamma_ < kNeutral;
  if (!big_step && !back_to_neutral) return;

  gamma_ = candidate;
  const float inverse_exponent = 1.0f / gamma_;
  for (int v = 0; v < 256; ++v) {
    forward_[v] = curve_byte(v, gamma_);
    inverse_[v] = curve_byte(v, inverse_exponent);
  }
}

std::optional<Frame> LowLight::brighten(const Frame& frame) const {
  if (!active()) return std::nullopt;
  Frame out;
  brighten_into(frame, out);
  return out;
}

bool LowLight::brighten_into(const Frame& frame, Frame& out) const {
  if (!active()) return false;
  out.width = frame.width;
  out.height = frame.height;
  out.alpha.reset();
  out.foreground.reset();
  out.rgba.resize(frame.rgba.size());
  const std::size_t whole = frame.rgba.size() / 4 * 4;
  // A trailing partial pixel is copied as it is.
  std::copy(frame.rgba.begin() + static_cast<std::ptrdiff_t>(whole), frame.rgba.end(),
            out.rgba.begin() + static_cast<std::ptrdiff_t>(whole));
  const std::size_t chunks = (whole + kChunkBytes - 1) / kChunkBytes;
  const uint8_t* src = frame.rgba.data();
  uint8_t* dst = out.rgba.data();
  pool::parallel_for_ranges(chunks, detail::map_bytes_work(whole), [&](std::size_t c0, std::size_t c1) {
    const std::size_t begin = c0 * kChunkBytes;
    const std::size_t end = std::min(whole, c1 * kChunkBytes);
    detail::map_bytes(forward_, src + begin, dst + begin, end - begin, true);
  });
  return true;
}

void LowLight::restore_in_place(std::span<uint8_t> bytes) const {
  if (!active()) return;
  const std::size_t chunks = (bytes.size() + kChunkBytes - 1) / kChunkBytes;
  pool::parallel_for_ranges(chunks, detail::map_bytes_work(bytes.size()), [&](std::size_t c0, std::size_t c1) {
    const std::size_t begin = c0 * kChunkBytes;
    const std::size_t end = std::min(bytes.size(), c1 * kChunkBytes);
    detail::map_bytes(inverse_, bytes.data() + begin, bytes.data() + begin, end - begin);
  });
}

}  // namespace quorrel
