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

// The sum of the luma, (77 R + 150 G + 29 B) >> 8, of every seventh pixel from `first`
// on, before pixel `end`. Integer sums: any order gives the same total.
uint64_t sampled_luma_plain(const uint8_t* p, std::size_t first, std::size_t end) {
  uint64_t sum = 0;
  for (std::size_t i = first; i < end; i += 7) {
    const uint8_t* px = p + i * 4;
    sum += (77u * px[0] + 150u * px[1] + 29u * px[2]) >> 8;
  }
  return sum;
}

#if defined(__GNUC__) && defined(__x86_64__)
// Eight sampled pixels a step, gathered 28 bytes apart; R and B as the 16-bit halves of
// each lane, then G, weighted by two multiply-adds. A lane gains at most 255 a step, so
// its 32 bits hold the sums of any picture below 2^27 pixels. Answers the sum and sets
// `next` to the first pixel it left.
__attribute__((target("avx2"))) uint64_t sampled_luma_avx2(const uint8_t* p, std::size_t end, std::size_t& next) {
  const __m256i offsets = _mm256_setr_epi32(0, 28, 56, 84, 112, 140, 168, 196);
  const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
  const __m256i red_blue = _mm256_set1_epi32(29 << 16 | 77);
  const __m256i green = _mm256_set1_epi32(150);
  __m256i sums = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 50 <= end && i < (std::size_t{1} << 27); i += 56) {  // pixels i, i + 7, ..., i + 49
    const __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(p + 4 * i), offsets, 1);
    const __m256i rb = _mm256_madd_epi16(_mm256_and_si256(v, low_bytes), red_blue);
    const __m256i g = _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi32(v, 8), low_bytes), green);
    sums = _mm256_add_epi32(sums, _mm256_srli_epi32(_mm256_add_epi32(rb, g), 8));
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  uint64_t sum = 0;
  for (const uint32_t lane : lanes) sum += lane;
  next = i;
  return sum;
}
#endif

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
    const uint8_t* p = frame.rgba.data();
    uint64_t sum = 0;
    std::size_t next = 0;
#if defined(__GNUC__) && defined(__x86_64__)
    if (detail::use_avx2()) sum = sampled_luma_avx2(p, pixels, next);
#endif
    sum += sampled_luma_plain(p, next, pixels);
    const uint64_t count = (pixels + 6) / 7;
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
