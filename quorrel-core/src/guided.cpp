#include "quorrel/core/guided.hpp"

#include <algorithm>
#include <functional>
#include <cmath>
#include <stdexcept>
#include <string>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quorrel/core/worker_pool.hpp"

// Wider registers where the processor has them, chosen at run time (GCC and Clang): the
// same loops compiled twice, vectorised by the compiler. Vectorising them keeps every
// value's own operations and their order, so both give the same bytes.
#if defined(__GNUC__) && defined(__x86_64__)
#define QUORREL_GUIDED_AVX2 1
#define QUORREL_AVX2 __attribute__((target("avx2")))
#else
#define QUORREL_GUIDED_AVX2 0
#endif

namespace quorrel {
namespace {

constexpr int kRadius = 4;
constexpr float kWindow = 9.0f;
constexpr float kEpsilon = 0.004f;
constexpr std::size_t kColumnBand = 64;

void require_size(std::size_t bytes, uint32_t w, uint32_t h, const char* what) {
  if (w == 0 || h == 0) throw std::invalid_argument(std::string("guided_filter: ") + what + " has a zero size");
  if (bytes != uint64_t{w} * h) {
    throw std::invalid_argument(std::string("guided_filter: ") + what + " does not hold width × height bytes");
  }
}

inline std::size_t clamp_index(std::ptrdiff_t i, std::size_t len) {
  if (i < 0) return 0;
  if (static_cast<std::size_t>(i) >= len) return len - 1;
  return static_cast<std::size_t>(i);
}

}  // namespace

std::vector<float> box_mean(std::span<const float> x, uint32_t width, uint32_t height) {
  const std::size_t w = width;
  const std::size_t h = height;
  if (w == 0 || h == 0 || x.size() < w * h) throw std::invalid_argument("box_mean: plane smaller than its size");

  std::vector<float> rows(w * h);
  pool::parallel_for(h, [&](std::size_t y) {
    const float* in = x.data() + y * w;
    float* out = rows.data() + y * w;
    float s = 0.0f;
    for (int j = -kRadius; j <= kRadius; ++j) s += in[clamp_index(j, w)];
    for (std::size_t i = 0; i < w; ++i) {
      out[i] = s / kWindow;
      const std::ptrdiff_t ii = static_cast<std::ptrdiff_t>(i);
      s += in[clamp_index(ii + kRadius + 1, w)] - in[clamp_index(ii - kRadius, w)];
    }
  });

  std::vector<float> out(w * h);
  const std::size_t bands = (w + kColumnBand - 1) / kColumnBand;
  pool::parallel_for(bands, [&](std::size_t band) {
    const std::size_t c0 = band * kColumnBand;
    const std::size_t cn = std::min(w, c0 + kColumnBand) - c0;
    float sums[kColumnBand] = {};
    for (int j = -kRadius; j <= kRadius; ++j) {
      const float* r = rows.data() + clamp_index(j, h) * w + c0;
      for (std::size_t i = 0; i < cn; ++i) sums[i] += r[i];
    }
    for (std::size_t y = 0; y < h; ++y) {
      float* o = out.data() + y * w + c0;
      for (std::size_t i = 0; i < cn; ++i) o[i] = sums[i] / kWindow;
      const std::ptrdiff_t yy = static_cast<std::ptrdiff_t>(y);
      const float* add = rows.data() + clamp_index(yy + kRadius + 1, h) * w + c0;
      const float* sub = rows.data() + clamp_index(yy - kRadius, h) * w + c0;
      for (std::size_t i = 0; i < cn; ++i) {
        sums[i] += add[i];
        sums[i] -= sub[i];
      }
    }
  });
  return out;
}

GuidedCoefficients guided_coefficients(std::span<const uint8_t> mask, std::span<const uint8_t> guide, uint32_t n,
                                       uint32_t c) {
  require_size(mask.size(), n, c, "mask");
  require_size(guide.size(), n, c, "guide");
  const std::size_t count = std::size_t{n} * c;
  std::vector<float> I(count), p(count), II(count), Ip(count);
  pool::parallel_for(c, [&](std::size_t y) {
    for (std::size_t k = y * n; k < (y + 1) * n; ++k) {
      I[k] = static_cast<float>(guide[k]) / 255.0f;
      p[k] = static_cast<float>(mask[k]) / 255.0f;
      II[k] = I[k] * I[k];
      Ip[k] = I[k] * p[k];
    }
  });
  const std::vector<float> mean_I = box_mean(I, n, c);
  const std::vector<float> mean_p = box_mean(p, n, c);
  const std::vector<float> corr_I = box_mean(II, n, c);
  const std::vector<float> corr_Ip = box_mean(Ip, n, c);

  GuidedCoefficients out{std::move(I), std::move(p)};  // reuse the buffers
  pool::parallel_for(c, [&](std::size_t y) {
    for (std::size_t k = y * n; k < (y + 1) * n; ++k) {
      const float a = (corr_Ip[k] - mean_I[k] * mean_p[k]) / (corr_I[k] - mean_I[k] * mean_I[k] + kEpsilon);
      out.a[k] = a;
      out.b[k] = mean_p[k] - a * mean_I[k];
    }
  });
  return out;
}

SamplePosition sample_position(uint32_t index, uint32_t out_len, uint32_t in_len) {
  const float s =
      ((static_cast<float>(index) + 0.5f) * static_cast<float>(in_len)) / static_cast<float>(out_len) - 0.5f;
  const float fl = std::floor(s);
  // s lies within [−0.5, in_len), so the floor fits the index type once raised to 0.
  const uint32_t f = fl > 0.0f ? static_cast<uint32_t>(std::min(fl, static_cast<float>(in_len))) : 0u;
  SamplePosition p;
  p.i0 = std::min(f, in_len - 1);
  p.i1 = std::min(f + 1, in_len - 1);
  p.weight = std::clamp(s - static_cast<float>(f), 0.0f, 1.0f);
  return p;
}

std::vector<SamplePosition> sample_positions(uint32_t out_len, uint32_t in_len) {
  if (out_len == 0 || in_len == 0) throw std::invalid_argument("sample_positions: zero length");
  std::vector<SamplePosition> out(out_len);
  for (uint32_t x = 0; x < out_len; ++x) out[x] = sample_position(x, out_len, in_len);
  return out;
}

namespace {


#if QUORREL_GUIDED_AVX2
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#define QUORREL_DISPATCH(name, args) \
  do {                               \
    if (have_avx2()) {               \
      name##_avx2 args;              \
    } else {                         \
      name##_plain args;             \
    }                                \
  } while (false)
#define QUORREL_TWICE(name, params, args)                                      \
  [[maybe_unused]] void name##_plain params { name##_body args; }             \
  [[maybe_unused]] QUORREL_AVX2 void name##_avx2 params { name##_body args; }
#else
#define QUORREL_DISPATCH(name, args) name##_plain args
#define QUORREL_TWICE(name, params, args) \
  [[maybe_unused]] void name##_plain params { name##_body args; }
#endif

// Byte v as v / 255 and its square, exactly as computed per pixel.
struct UnitTables {
  float unit[256];
  float square[256];
};

const UnitTables& unit_tables() {
  static const UnitTables t = [] {
    UnitTables u{};
    for (int v = 0; v < 256; ++v) {
      u.unit[v] = static_cast<float>(v) / 255.0f;
      u.square[v] = u.unit[v] * u.unit[v];
    }
    return u;
  }();
  return t;
}

// v[i] / 9 over a run (the running sums are made first, one chain a plane, and divided
// here all at once).
inline __attribute__((always_inline)) void divide_run_body(float* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) v[i] = v[i] / kWindow;
}
QUORREL_TWICE(divide_run, (float* v, std::size_t n), (v, n))

// The horizontal running sums of box_mean for P planes of one row at once: the chains
// are independent, so the processor overlaps them. value(p, i) gives plane p at column i.
template <std::size_t P, class Value>
void row_sums(std::size_t w, float* const (&out)[P], const Value& value) {
  float s[P];
  for (std::size_t p = 0; p < P; ++p) {
    s[p] = 0.0f;
    for (int j = -kRadius; j <= kRadius; ++j) s[p] += value(p, clamp_index(j, w));
  }
  for (std::size_t i = 0; i < w; ++i) {
    const std::ptrdiff_t ii = static_cast<std::ptrdiff_t>(i);
    const std::size_t add = clamp_index(ii + kRadius + 1, w), sub = clamp_index(ii - kRadius, w);
    for (std::size_t p = 0; p < P; ++p) {
      out[p][i] = s[p];
      s[p] += value(p, add) - value(p, sub);
    }
  }
  for (std::size_t p = 0; p < P; ++p) QUORREL_DISPATCH(divide_run, (out[p], w));
}

// The vertical running sums of box_mean over one band of columns [c0, c0 + cn) of P
// planes; emit(y, means) receives row y's means of the band, plane by plane.
template <std::size_t P>
inline __attribute__((always_inline)) void column_sums_start(const float* const (&rows)[P], std::size_t w,
                                                            std::size_t h, std::size_t c0, std::size_t cn,
                                                            float (*sums)[kColumnBand]) {
  for (std::size_t p = 0; p < P; ++p) {
    for (std::size_t i = 0; i < cn; ++i) sums[p][i] = 0.0f;
    for (int j = -kRadius; j <= kRadius; ++j) {
      const float* r = rows[p] + clamp_index(j, h) * w + c0;
      for (std::size_t i = 0; i < cn; ++i) sums[p][i] += r[i];
    }
  }
}

template <std::size_t P>
inline __attribute__((always_inline)) void column_step(const float* const (&rows)[P], std::size_t w, std::size_t h,
                                                      std::size_t c0, std::size_t cn, std::size_t y,
                                                      float (*sums)[kColumnBand], float (*means)[kColumnBand]) {
  const std::ptrdiff_t yy = static_cast<std::ptrdiff_t>(y);
  const std::size_t add_row = clamp_index(yy + kRadius + 1, h) * w + c0;
  const std::size_t sub_row = clamp_index(yy - kRadius, h) * w + c0;
  for (std::size_t p = 0; p < P; ++p) {
    float* sm = sums[p];
    float* mn = means[p];
    const float* add = rows[p] + add_row;
    const float* sub = rows[p] + sub_row;
    for (std::size_t i = 0; i < cn; ++i) mn[i] = sm[i] / kWindow;
    for (std::size_t i = 0; i < cn; ++i) {
      sm[i] += add[i];
      sm[i] -= sub[i];
    }
  }
}

// Band of the coefficient planes: the means of p and I·p from the column sums, those of I
// and I² from the prepared guide, then a and b, row by row.
inline __attribute__((always_inline)) void coefficient_band_body(const float* const (&rows)[2],
                                                                const float* mean_I_plane, const float* corr_I_plane,
                                                                std::size_t w, std::size_t h, std::size_t c0,
                                                                std::size_t cn, float* a, float* b) {
  float sums[2][kColumnBand];
  float means[2][kColumnBand];
  column_sums_start<2>(rows, w, h, c0, cn, sums);
  for (std::size_t y = 0; y < h; ++y) {
    column_step<2>(rows, w, h, c0, cn, y, sums, means);
    const float* mean_I = mean_I_plane + y * w + c0;
    const float* mean_p = means[0];
    const float* corr_I = corr_I_plane + y * w + c0;
    const float* corr_Ip = means[1];
    float* ao = a + y * w + c0;
    float* bo = b + y * w + c0;
    for (std::size_t i = 0; i < cn; ++i) {
      const float av = (corr_Ip[i] - mean_I[i] * mean_p[i]) / (corr_I[i] - mean_I[i] * mean_I[i] + kEpsilon);
      ao[i] = av;
      bo[i] = mean_p[i] - av * mean_I[i];
    }
  }
}
QUORREL_TWICE(coefficient_band,
              (const float* const (&rows)[2], const float* mean_I_plane, const float* corr_I_plane, std::size_t w,
               std::size_t h, std::size_t c0, std::size_t cn, float* a, float* b),
              (rows, mean_I_plane, corr_I_plane, w, h, c0, cn, a, b))

// Band of the smoothed coefficient planes.
inline __attribute__((always_inline)) void mean_band_body(const float* const (&rows)[2], std::size_t w, std::size_t h,
                                                         std::size_t c0, std::size_t cn, float* ma, float* mb) {
  float sums[2][kColumnBand];
  float means[2][kColumnBand];
  column_sums_start<2>(rows, w, h, c0, cn, sums);
  for (std::size_t y = 0; y < h; ++y) {
    column_step<2>(rows, w, h, c0, cn, y, sums, means);
    float* ao = ma + y * w + c0;
    float* bo = mb + y * w + c0;
    for (std::size_t i = 0; i < cn; ++i) ao[i] = means[0][i];
    for (std::size_t i = 0; i < cn; ++i) bo[i] = means[1][i];
  }
}
QUORREL_TWICE(mean_band,
              (const float* const (&rows)[2], std::size_t w, std::size_t h, std::size_t c0, std::size_t cn, float* ma,
               float* mb),
              (rows, w, h, c0, cn, ma, mb))

inline float sample_between(const float* r, const SamplePosition& p) {
  return (1.0f - p.weight) * r[p.i0] + p.weight * r[p.i1];
}

inline __attribute__((always_inline)) void interpolate_row_body(const float* r, const SamplePosition* columns,
                                                               std::size_t n, float* o) {
  for (std::size_t x = 0; x < n; ++x) o[x] = sample_between(r, columns[x]);
}

// Whether the columns are those of an exact doubling of in_len inputs: between the two edge
// columns, output 2k is 0.25 of input k − 1 plus 0.75 of input k, and output 2k + 1 is 0.75
// of input k plus 0.25 of input k + 1 (1 − 0.75 and 1 − 0.25 are exact).
bool exact_doubling(const std::vector<SamplePosition>& columns, uint32_t in_len) {
  const std::size_t W = columns.size();
  if (in_len < 2 || W != 2 * std::size_t{in_len}) return false;
  for (std::size_t X = 1; X + 1 < W; ++X) {
    const std::size_t k = X / 2;
    const SamplePosition& p = columns[X];
    const bool ok = X % 2 == 0 ? p.i0 == k - 1 && p.i1 == k && p.weight == 0.75f
                               : p.i0 == k && p.i1 == k + 1 && p.weight == 0.25f;
    if (!ok) return false;
  }
  return true;
}

// Outputs 2k and 2k + 1 of a doubling for k in [k0, k1), 1 ≤ k0, k1 ≤ in_len − 1.
inline void doubled_pairs(const float* r, std::size_t k0, std::size_t k1, float* o) {
  for (std::size_t k = k0; k < k1; ++k) {
    o[2 * k] = 0.25f * r[k - 1] + 0.75f * r[k];
    o[2 * k + 1] = 0.75f * r[k] + 0.25f * r[k + 1];
  }
}

// A row of an exact doubling (W = 2 × n outputs): the edge columns from their sample
// positions, the others with the constant weights.
void doubled_row_plain(const float* r, const SamplePosition* columns, std::size_t W, float* o) {
  const std::size_t n = W / 2;
  o[0] = sample_between(r, columns[0]);
  o[1] = 0.75f * r[0] + 0.25f * r[1];
  doubled_pairs(r, 1, n - 1, o);
  o[W - 2] = 0.25f * r[n - 2] + 0.75f * r[n - 1];
  o[W - 1] = sample_between(r, columns[W - 1]);
}

#if QUORREL_GUIDED_AVX2
QUORREL_AVX2 void doubled_row_avx2(const float* r, const SamplePosition* columns, std::size_t W, float* o) {
  const std::size_t n = W / 2;
  o[0] = sample_between(r, columns[0]);
  o[1] = 0.75f * r[0] + 0.25f * r[1];
  const __m256 quarter = _mm256_set1_ps(0.25f);
  const __m256 three = _mm256_set1_ps(0.75f);
  std::size_t k = 1;
  // Eight inputs k … k + 7 (reading k − 1 … k + 8) give outputs 2k … 2k + 15.
  for (; k + 9 <= n; k += 8) {
    const __m256 before = _mm256_loadu_ps(r + k - 1);
    const __m256 here = _mm256_mul_ps(three, _mm256_loadu_ps(r + k));
    const __m256 after = _mm256_loadu_ps(r + k + 1);
    const __m256 even = _mm256_add_ps(_mm256_mul_ps(quarter, before), here);
    const __m256 odd = _mm256_add_ps(here, _mm256_mul_ps(quarter, after));
    const __m256 lo = _mm256_unpacklo_ps(even, odd);  // e0 o0 e1 o1 | e4 o4 e5 o5
    const __m256 hi = _mm256_unpackhi_ps(even, odd);  // e2 o2 e3 o3 | e6 o6 e7 o7
    _mm256_storeu_ps(o + 2 * k, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(o + 2 * k + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  doubled_pairs(r, k, n - 1, o);
  o[W - 2] = 0.25f * r[n - 2] + 0.75f * r[n - 1];
  o[W - 1] = sample_between(r, columns[W - 1]);
}
#endif

QUORREL_TWICE(interpolate_row, (const float* r, const SamplePosition* columns, std::size_t n, float* o),
              (r, columns, n, o))

// One low-resolution row along x, either way.
inline void interpolate_row(const float* r, const SamplePosition* columns, std::size_t W, bool doubling, float* o) {
#if QUORREL_GUIDED_AVX2
  if (have_avx2()) {
    if (doubling) {
      doubled_row_avx2(r, columns, W, o);
    } else {
      interpolate_row_avx2(r, columns, W, o);
    }
    return;
  }
#endif
  if (doubling) {
    doubled_row_plain(r, columns, W, o);
  } else {
    interpolate_row_plain(r, columns, W, o);
  }
}

inline __attribute__((always_inline)) void upsample_body(const float* __restrict a_top,
                                                        const float* __restrict a_bottom,
                                                        const float* __restrict b_top,
                                                        const float* __restrict b_bottom, float wy,
                                                        const uint8_t* __restrict full_row, uint8_t* __restrict out,
                                                        std::size_t w) {
  const float wt = 1.0f - wy;
  for (std::size_t x = 0; x < w; ++x) {
    const float A = wt * a_top[x] + wy * a_bottom[x];
    const float B = wt * b_top[x] + wy * b_bottom[x];
    const float q = B + A * (static_cast<float>(full_row[x]) / 255.0f);
    const float t = q > 0.0f ? (q < 1.0f ? q : 1.0f) : 0.0f;
    out[x] = static_cast<uint8_t>(static_cast<int32_t>(t * 255.0f + 0.5f));
  }
}

void upsample_plain(const float* a_top, const float* a_bottom, const float* b_top, const float* b_bottom, float wy,
                    const uint8_t* full_row, uint8_t* out, std::size_t w) {
  upsample_body(a_top, a_bottom, b_top, b_bottom, wy, full_row, out, w);
}

#if QUORREL_GUIDED_AVX2
// Eight pixels of upsample_body, lane by lane the same operations: min(q, 1) is q < 1 ? q : 1,
// and the mask of q > 0 takes NaN and what is not above 0 to 0.
QUORREL_AVX2 inline __m256i upsample_eight(const float* a_top, const float* a_bottom, const float* b_top,
                                           const float* b_bottom, __m256 wt, __m256 wy, const uint8_t* full) {
  const __m256 A = _mm256_add_ps(_mm256_mul_ps(wt, _mm256_loadu_ps(a_top)), _mm256_mul_ps(wy, _mm256_loadu_ps(a_bottom)));
  const __m256 B = _mm256_add_ps(_mm256_mul_ps(wt, _mm256_loadu_ps(b_top)), _mm256_mul_ps(wy, _mm256_loadu_ps(b_bottom)));
  const __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(full)));
  const __m256 unit = _mm256_div_ps(_mm256_cvtepi32_ps(bytes), _mm256_set1_ps(255.0f));
  const __m256 q = _mm256_add_ps(B, _mm256_mul_ps(A, unit));
  const __m256 below_one = _mm256_min_ps(q, _mm256_set1_ps(1.0f));
  const __m256 t = _mm256_and_ps(_mm256_cmp_ps(q, _mm256_setzero_ps(), _CMP_GT_OQ), below_one);
  return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(t, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
}

QUORREL_AVX2 void upsample_avx2(const float* a_top, const float* a_bottom, const float* b_top, const float* b_bottom,
                                float wy, const uint8_t* full_row, uint8_t* out, std::size_t w) {
  const __m256 wyv = _mm256_set1_ps(wy);
  const __m256 wtv = _mm256_set1_ps(1.0f - wy);
  std::size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i lo = upsample_eight(a_top + x, a_bottom + x, b_top + x, b_bottom + x, wtv, wyv, full_row + x);
    const __m256i hi =
        upsample_eight(a_top + x + 8, a_bottom + x + 8, b_top + x + 8, b_bottom + x + 8, wtv, wyv, full_row + x + 8);
    // Every value lies in 0 … 255: the saturating packs keep it; the lanes come back in order.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), bytes);
  }
  upsample_body(a_top + x, a_bottom + x, b_top + x, b_bottom + x, wy, full_row + x, out + x, w - x);
}
#endif

inline void upsample(const float* a_top, const float* a_bottom, const float* b_top, const float* b_bottom, float wy,
                     const uint8_t* full_row, uint8_t* out, std::size_t w) {
  QUORREL_DISPATCH(upsample, (a_top, a_bottom, b_top, b_bottom, wy, full_row, out, w));
}

// Working planes kept by the calling thread between frames.
struct GuidedScratch {
  std::vector<float> plane[6];
  std::vector<float> row_a, row_b;
  std::vector<SamplePosition> columns;
  uint32_t columns_out = 0, columns_in = 0;
  bool doubling = false;
};

void for_bands(std::size_t w, std::size_t work, const std::function<void(std::size_t, std::size_t)>& band) {
  const std::size_t bands = (w + kColumnBand - 1) / kColumnBand;
  pool::parallel_for(bands, work, [&](std::size_t k) {
    const std::size_t c0 = k * kColumnBand;
    band(c0, std::min(w, c0 + kColumnBand) - c0);
  });
}

}  // namespace

void guided_upsample_row(std::span<const float> a_top, std::span<const float> a_bottom,
                         std::span<const float> b_top, std::span<const float> b_bottom, float wy,
                         std::span<const uint8_t> full_row, std::span<uint8_t> out) {
  upsample(a_top.data(), a_bottom.data(), b_top.data(), b_bottom.data(), wy, full_row.data(), out.data(), out.size());
}

std::vector<uint8_t> guided_filter(std::span<const uint8_t> mask, std::span<const uint8_t> guide, uint32_t n,
                                   uint32_t c, std::span<const uint8_t> full_guide, uint32_t W, uint32_t H) {
  std::vector<uint8_t> out;
  guided_filter_into(mask, guide, n, c, full_guide, W, H, out);
  return out;
}

void GuidedGuide::prepare(std::span<const uint8_t> guide, uint32_t n, uint32_t c) {
  require_size(guide.size(), n, c, "guide");
  n_ = 0;
  c_ = 0;
  const std::size_t w = n, h = c, count = w * h;
  guide_.assign(guide.begin(), guide.end());
  mean_I_.resize(count);
  corr_I_.resize(count);
  thread_local GuidedScratch scratch;
  for (std::size_t k : {0, 1}) scratch.plane[k].resize(count);
  float* const P0 = scratch.plane[0].data();
  float* const P1 = scratch.plane[1].data();
  const UnitTables& t = unit_tables();
  // The I and I² planes of the fit, summed along the rows straight from the bytes, then
  // down the columns into their means.
  pool::parallel_for(h, count * 2, [&](std::size_t y) {
    const uint8_t* g = guide_.data() + y * w;
    float* const out[2] = {P0 + y * w, P1 + y * w};
    row_sums<2>(w, out, [&](std::size_t p, std::size_t i) { return p == 0 ? t.unit[g[i]] : t.square[g[i]]; });
  });
  {
    const float* const rows[2] = {P0, P1};
    float* const mean_I = mean_I_.data();
    float* const corr_I = corr_I_.data();
    for_bands(w, count * 2, [&](std::size_t c0, std::size_t cn) {
      QUORREL_DISPATCH(mean_band, (rows, w, h, c0, cn, mean_I, corr_I));
    });
  }
  n_ = n;
  c_ = c;
}

void guided_filter_into(std::span<const uint8_t> mask, std::span<const uint8_t> guide, uint32_t n, uint32_t c,
                        std::span<const uint8_t> full_guide, uint32_t W, uint32_t H, std::vector<uint8_t>& out) {
  require_size(mask.size(), n, c, "mask");
  require_size(guide.size(), n, c, "guide");
  require_size(full_guide.size(), W, H, "full guide");
  thread_local GuidedGuide prepared;
  prepared.prepare(guide, n, c);
  guided_filter_into(mask, prepared, full_guide, W, H, out);
}

void guided_filter_into(std::span<const uint8_t> mask, const GuidedGuide& guide, std::span<const uint8_t> full_guide,
                        uint32_t W, uint32_t H, std::vector<uint8_t>& out) {
  if (guide.empty()) throw std::invalid_argument("guided_filter: the guide is not prepared");
  const uint32_t n = guide.n_, c = guide.c_;
  require_size(mask.size(), n, c, "mask");
  require_size(full_guide.size(), W, H, "full guide");

  // The same arithmetic as guided_coefficients, box_mean and the interpolation, value for
  // value, with the passes fused: the mask's two planes of the fit are summed along the
  // rows in one sweep straight from the bytes, and a and b come out of the column sweep
  // as the means do, next to the guide's prepared means.
  thread_local GuidedScratch scratch;
  const std::size_t w = n, h = c, count = w * h;
  for (auto& p : scratch.plane) p.resize(count);
  float* const P0 = scratch.plane[0].data();
  float* const P1 = scratch.plane[1].data();
  float* const P2 = scratch.plane[2].data();
  float* const P3 = scratch.plane[3].data();
  float* const A = scratch.plane[4].data();
  float* const B = scratch.plane[5].data();
  const UnitTables& t = unit_tables();
  const uint8_t* const guide_bytes = guide.guide_.data();

  pool::parallel_for(h, count * 2, [&](std::size_t y) {
    const uint8_t* g = guide_bytes + y * w;
    const uint8_t* m = mask.data() + y * w;
    float* const out[2] = {P0 + y * w, P1 + y * w};
    row_sums<2>(w, out, [&](std::size_t p, std::size_t i) {
      return p == 0 ? t.unit[m[i]] : t.unit[g[i]] * t.unit[m[i]];
    });
  });
  {
    const float* const rows[2] = {P0, P1};
    const float* const mean_I = guide.mean_I_.data();
    const float* const corr_I = guide.corr_I_.data();
    for_bands(w, count * 2, [&](std::size_t c0, std::size_t cn) {
      QUORREL_DISPATCH(coefficient_band, (rows, mean_I, corr_I, w, h, c0, cn, A, B));
    });
  }
  pool::parallel_for(h, count * 2, [&](std::size_t y) {
    const float* a = A + y * w;
    const float* b = B + y * w;
    float* const out[2] = {P0 + y * w, P1 + y * w};
    row_sums<2>(w, out, [&](std::size_t p, std::size_t i) { return p == 0 ? a[i] : b[i]; });
  });
  {
    const float* const rows[2] = {P0, P1};
    for_bands(w, count * 2, [&](std::size_t c0, std::size_t cn) {
      QUORREL_DISPATCH(mean_band, (rows, w, h, c0, cn, P2, P3));
    });
  }
  const float* const mean_a = P2;
  const float* const mean_b = P3;

  if (scratch.columns_out != W || scratch.columns_in != n) {
    scratch.columns = sample_positions(W, n);
    scratch.columns_out = W;
    scratch.columns_in = n;
    scratch.doubling = exact_doubling(scratch.columns, n);
  }
  const SamplePosition* columns = scratch.columns.data();
  // Every low-resolution row interpolated along x once; output rows then only blend two.
  const std::size_t wide = W;
  scratch.row_a.resize(h * wide);
  scratch.row_b.resize(h * wide);
  float* const row_a = scratch.row_a.data();
  float* const row_b = scratch.row_b.data();
  const bool doubling = scratch.doubling;
  pool::parallel_for(h, h * wide, [&](std::size_t y) {
    interpolate_row(mean_a + y * w, columns, wide, doubling, row_a + y * wide);
    interpolate_row(mean_b + y * w, columns, wide, doubling, row_b + y * wide);
  });

  out.resize(wide * H);
  pool::parallel_for(H, wide * H, [&](std::size_t Y) {
    const SamplePosition r = sample_position(static_cast<uint32_t>(Y), H, c);
    upsample(row_a + r.i0 * wide, row_a + r.i1 * wide, row_b + r.i0 * wide, row_b + r.i1 * wide, r.weight,
             full_guide.data() + Y * wide, out.data() + Y * wide, wide);
  });
}

}  // namespace quorrel
