#include "quorrel/core/gaussian.hpp"

#include <algorithm>
#include <cmath>

#include "cpu_features.hpp"
#include "kernel_math.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORREL_GAUSSIAN_SSE2 1
#else
#define QUORREL_GAUSSIAN_SSE2 0
#endif
// Wider registers where the processor has them, chosen at run time (GCC and Clang).
#if QUORREL_GAUSSIAN_SSE2 && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_GAUSSIAN_AVX2 1
#define QUORREL_AVX2 __attribute__((target("avx2")))
#else
#define QUORREL_GAUSSIAN_AVX2 0
#endif

#include "quorrel/core/worker_pool.hpp"

namespace quorrel {
namespace {

using detail::round_to_byte;

// out[i] = sum over k of kernel[k] * taps[k][i], for i in [0, count), summed in tap order
// from 0 and rounded. Every vector path below keeps exactly these products and sums per
// value (no fused multiply-add, no reordering), so all of them give the scalar bytes.
void convolve_plain(const float* const* taps, const float* kernel, std::size_t n, uint8_t* out, std::size_t begin,
                    std::size_t count) {
  for (std::size_t i = begin; i < count; ++i) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < n; ++k) acc = acc + kernel[k] * taps[k][i];
    out[i] = round_to_byte(acc);
  }
}

#if QUORREL_GAUSSIAN_SSE2
inline __m128i round_to_int(__m128 v) {
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));  // max_ps turns NaN into 0
  const __m128i whole = _mm_cvttps_epi32(v);
  const __m128 frac = _mm_sub_ps(v, _mm_cvtepi32_ps(whole));
  const __m128i up = _mm_castps_si128(_mm_cmpge_ps(frac, _mm_set1_ps(0.5f)));
  return _mm_sub_epi32(whole, up);  // up is -1 where the half test holds
}

// Thirty-two values at a time, held in registers across all taps.
std::size_t convolve_sse2(const float* const* taps, const float* kernel, std::size_t n, uint8_t* out,
                          std::size_t count) {
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (std::size_t k = 0; k < n; ++k) {
      const float* s = taps[k] + i;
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
  return i;
}
#endif

#if QUORREL_GAUSSIAN_AVX2
QUORREL_AVX2 inline __m256i round_to_int_avx2(__m256 v) {
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  const __m256i whole = _mm256_cvttps_epi32(v);
  const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, _mm256_cvtepi32_ps(whole)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_sub_epi32(whole, _mm256_castps_si256(up));
}

// Sixteen rounded values as bytes, in order.
QUORREL_AVX2 inline void store16_avx2(uint8_t* dst, __m256 p, __m256 q) {
  // The pack works per 128-bit half: put the quarters back in order before narrowing.
  const __m256i words =
      _mm256_permute4x64_epi64(_mm256_packs_epi32(round_to_int_avx2(p), round_to_int_avx2(q)), 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
}

// Sixty-four values at a time, then sixteen.
QUORREL_AVX2 std::size_t convolve_avx2(const float* const* taps, const float* kernel, std::size_t n, uint8_t* out,
                                       std::size_t count) {
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (std::size_t k = 0; k < n; ++k) {
      const float* s = taps[k] + i;
      const __m256 wk = _mm256_set1_ps(kernel[k]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(wk, _mm256_loadu_ps(s)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(wk, _mm256_loadu_ps(s + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(wk, _mm256_loadu_ps(s + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(wk, _mm256_loadu_ps(s + 24)));
      a4 = _mm256_add_ps(a4, _mm256_mul_ps(wk, _mm256_loadu_ps(s + 32)));
      a5 = _mm256_add_ps(a5, _mm256_mul_ps(wk, _mm256_loadu_ps(s + 40)));
      a6 = _mm256_add_ps(a6, _mm256_mul_ps(wk, _mm256_loadu_ps(s + 48)));
      a7 = _mm256_add_ps(a7, _mm256_mul_ps(wk, _mm256_loadu_ps(s + 56)));
    }
    store16_avx2(out + i, a0, a1);
    store16_avx2(out + i + 16, a2, a3);
    store16_avx2(out + i + 32, a4, a5);
    store16_avx2(out + i + 48, a6, a7);
  }
  for (; i + 16 <= count; i += 16) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0;
    for (std::size_t k = 0; k < n; ++k) {
      const float* s = taps[k] + i;
      const __m256 wk = _mm256_set1_ps(kernel[k]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(wk, _mm256_loadu_ps(s)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(wk, _mm256_loadu_ps(s + 8)));
    }
    store16_avx2(out + i, a0, a1);
  }
  // Clean upper register halves before plain code runs.
  _mm256_zeroupper();
  return i;
}
#endif

#if QUORREL_GAUSSIAN_AVX2
QUORREL_AVX2 std::size_t bytes_to_floats_avx2(const uint8_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight)));
  }
  _mm256_zeroupper();
  return i;
}
#endif

// Each byte as a float (exact).
void bytes_to_floats(const uint8_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
#if QUORREL_GAUSSIAN_AVX2
  if (detail::use_avx2()) i = bytes_to_floats_avx2(in, out, n);
#endif
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

void convolve(const float* const* taps, const float* kernel, std::size_t n, uint8_t* out, std::size_t count) {
  std::size_t i = 0;
#if QUORREL_GAUSSIAN_AVX2
  if (detail::use_avx2()) i = convolve_avx2(taps, kernel, n, out, count);
#endif
#if QUORREL_GAUSSIAN_SSE2
  if (i == 0) i = convolve_sse2(taps, kernel, n, out, count);
#endif
  convolve_plain(taps, kernel, n, out, i, count);
}

// Scratch kept by each thread: the blur runs on every frame with the same sizes.
struct RowScratch {
  std::vector<float> padded;  // one row with its replicated edge pixels
  std::vector<uint8_t> across;
  std::vector<const float*> taps;
};

RowScratch& row_scratch() {
  thread_local RowScratch scratch;
  return scratch;
}

}  // namespace

namespace detail {

GaussianRows::GaussianRows(float sigma, uint32_t width, uint32_t height)
    : kernel_(gaussian_kernel(sigma, gaussian_kernel_length(sigma, gaussian_max_length(width, height)))),
      width_(width),
      height_(height),
      half_(kernel_.size() / 2) {}

// Each row is padded with copies of its edge pixels so that every output value sums its
// taps in the same order, without bounds tests; the rounded row is kept as floats for the
// vertical pass.
void GaussianRows::horizontal(const uint8_t* row, float* out) const {
  const std::size_t stride = width_ * 4, n = kernel_.size();
  RowScratch& s = row_scratch();
  s.padded.resize((width_ + 2 * half_) * 4);
  s.across.resize(stride);
  s.taps.resize(n);
  for (std::size_t k = 0; k < n; ++k) s.taps[k] = s.padded.data() + k * 4;
  float* p = s.padded.data();
  for (std::size_t i = 0; i < half_; ++i, p += 4) {
    for (std::size_t c = 0; c < 4; ++c) p[c] = static_cast<float>(row[c]);
  }
  bytes_to_floats(row, p, stride);
  p += stride;
  const uint8_t* last = row + stride - 4;
  for (std::size_t i = 0; i < half_; ++i, p += 4) {
    for (std::size_t c = 0; c < 4; ++c) p[c] = static_cast<float>(last[c]);
  }
  convolve(s.taps.data(), kernel_.data(), n, s.across.data(), stride);
  bytes_to_floats(s.across.data(), out, stride);
}

// The edge rows repeat through the tap pointers.
void GaussianRows::vertical(const float* rows, std::size_t y, uint8_t* out) const {
  const std::size_t stride = width_ * 4, n = kernel_.size();
  RowScratch& s = row_scratch();
  s.taps.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t py = y + k;
    const std::size_t sy = std::min(py > half_ ? py - half_ : 0, height_ - 1);
    s.taps[k] = rows + sy * stride;
  }
  convolve(s.taps.data(), kernel_.data(), n, out, stride);
}

}  // namespace detail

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
  const detail::GaussianRows gauss(sigma, width, height);
  const std::size_t n = gauss.taps();

  // The horizontal pass's rounded rows as floats, kept by the calling thread.
  thread_local std::vector<float> kept_rows;
  std::vector<float>& rows = kept_rows;
  rows.resize(h * stride);
  const std::size_t blocks = std::min<std::size_t>(h, 4 * (std::size_t{pool::worker_count()} + 1));
  const std::size_t per_block = (h + blocks - 1) / blocks;
  pool::parallel_for_ranges((h + per_block - 1) / per_block, h * stride * n, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t y = b0 * per_block; y < std::min(h, b1 * per_block); ++y) {
      gauss.horizontal(rgba.data() + y * stride, rows.data() + y * stride);
    }
  });

  std::vector<uint8_t> result(w * h * 4);
  pool::parallel_for(h, h * stride * n,
                     [&](std::size_t y) { gauss.vertical(rows.data(), y, result.data() + y * stride); });
  return result;
}

}  // namespace quorrel
