#include "quorrel/core/gaussian.hpp"

#include <algorithm>
#include <cmath>

#include "kernel_math.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORREL_GAUSSIAN_SSE2 1
#else
#define QUORREL_GAUSSIAN_SSE2 0
#endif

namespace quorrel {
namespace {

using detail::round_to_byte;


#if QUORREL_GAUSSIAN_SSE2
// Thirty-two output values at a time, held in registers across all taps. The same products
// and sums in the same order as the scalar loop, so the results are identical.
constexpr std::size_t kBlock = 32;

inline __m128i round_to_int(__m128 v) {
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));  // max_ps turns NaN into 0
  const __m128i whole = _mm_cvttps_epi32(v);
  const __m128 frac = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
  const __m128i up = _mm_castps_si128(_mm_cmpge_ps(frac, _mm_set1_ps(0.5f)));
  return _mm_sub_epi32(whole, up);  // up is -1 where the half test holds
}
#endif

// out[i] = sum over k of kernel[k] * src[i + k * step], for i in [0, count), summed in tap
// order and rounded. src holds (count - 1) + (n - 1) * step + 1 values.
void convolve_line(const float* src, std::size_t step, const float* kernel, std::size_t n, uint8_t* out,
                   std::size_t count) {
  std::size_t i = 0;
#if QUORREL_GAUSSIAN_SSE2
  for (; i + kBlock <= count; i += kBlock) {
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const float* s = src + i;
    for (std::size_t k = 0; k < n; ++k, s += step) {
      const __m128 wk = _mm_set1_ps(kernel[k]);
      a0 = _mm_add_ps(a0, _mm_mul_ps(wk, _mm_loadu_ps(s)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(wk, _mm_loadu_ps(s + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(wk, _mm_loadu_ps(s + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(wk, _mm_loadu_ps(s + 12)));
      a4 = _mm_add_ps(a4, _mm_mul_ps(wk, _mm_loadu_ps(s + 16)));
      a5 = _mm_add_ps(a5, _mm_mul_ps(wk, _mm_loadu_ps(s + 20)));
      a6 = _mm_add_ps(a6, _mm_mul_ps(wk, _mm_loadu_ps(s + 24)));
      a7 = _mm_add_ps(a7, _mm_mul_ps(wk, _mm_loadu_ps(s + 28)));
    }
    const auto store16 = [](uint8_t* dst, __m128 p, __m128 q, __m128 r, __m128 t) {
      const __m128i lo = _mm_packs_epi32(round_to_int(p), round_to_int(q));
      const __m128i hi = _mm_packs_epi32(round_to_int(r), round_to_int(t));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(lo, hi));
    };
    store16(out + i, a0, a1, a2, a3);
    store16(out + i + 16, a4, a5, a6, a7);
  }
#endif
  for (; i < count; ++i) {
    float acc = 0.0f;
    const float* s = src + i;
    for (std::size_t k = 0; k < n; ++k, s += step) acc = acc + kernel[k] * s[0];
    out[i] = round_to_byte(acc);
  }
}

}  // namespace

uint32_t gaussian_max_length(uint32_t width, uint32_t height) {
  const uint64_t half = std::max<uint64_t>(std::max(width, height), 1);
  return static_cast<uint32_t>(std::min<uint64_t>(2 * half + 1, 0xFFFFFFFFu));
}

uint32_t gaussian_kernel_length(float sigma, uint32_t max_length) {
  max_length = std::max<uint32_t>(max_length | 1u, 3);
  const float raw = std::max(((sigma - 0.8f) / 0.3f + 1.0f) * 2.0f + 1.0f, 3.0f);
  // The comparison also keeps NaN and values beyond 32 bits away from the conversion.
  if (!(raw < static_cast<float>(max_length))) return max_length;
  uint32_t n = static_cast<uint32_t>(raw);
  if (n % 2 == 0) n += 1;
  return std::min(n, max_length);
}

std::vector<float> gaussian_kernel(float sigma, uint32_t length) {
  std::vector<float> weights(length);
  const int half = static_cast<int>(length / 2);
  const float two_sigma_sq = 2.0f * sigma * sigma;
  float sum = 0.0f;
  for (int i = 0; i < static_cast<int>(length); ++i) {
    const float x = static_cast<float>(i - half);
    weights[i] = std::exp(-(x * x) / two_sigma_sq);
    sum += weights[i];
  }
  for (float& w : weights) w /= sum;
  return weights;
}

std::vector<uint8_t> gaussian_blur_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, float sigma) {
  const std::size_t w = width, h = height;
  if (w == 0 || h == 0 || rgba.size() / 4 / w < h) return {};
  const std::size_t stride = w * 4;
  const uint32_t n = gaussian_kernel_length(sigma, gaussian_max_length(width, height));
  const std::vector<float> kernel = gaussian_kernel(sigma, n);
  const std::size_t half = n / 2;

  // Horizontal pass. Each row is padded with copies of its edge pixels so that every
  // output value sums its taps in the same order, without bounds tests.
  std::vector<uint8_t> across(w * h * 4);
  std::vector<float> padded((w + 2 * half) * 4);
  for (std::size_t y = 0; y < h; ++y) {
    const uint8_t* row = rgba.data() + y * stride;
    for (std::size_t i = 0; i < w + 2 * half; ++i) {
      const std::size_t sx = std::min(i > half ? i - half : 0, w - 1);
      for (std::size_t c = 0; c < 4; ++c) padded[i * 4 + c] = static_cast<float>(row[sx * 4 + c]);
    }
    convolve_line(padded.data(), 4, kernel.data(), n, across.data() + y * stride, stride);
  }

  // Vertical pass over the rounded rows, kept as floats with the edge rows repeated.
  std::vector<float> rows((h + 2 * half) * stride);
  for (std::size_t py = 0; py < h + 2 * half; ++py) {
    const std::size_t sy = std::min(py > half ? py - half : 0, h - 1);
    const uint8_t* src = across.data() + sy * stride;
    float* dst = rows.data() + py * stride;
    for (std::size_t i = 0; i < stride; ++i) dst[i] = static_cast<float>(src[i]);
  }
  std::vector<uint8_t> result(w * h * 4);
  for (std::size_t y = 0; y < h; ++y) {
    convolve_line(rows.data() + y * stride, stride, kernel.data(), n, result.data() + y * stride, stride);
  }
  return result;
}

}  // namespace quorrel
