#include "quorrel/core/guided.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cpu_features.hpp"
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
#define QUORREL_DISPATCH(name, args) \
  do {                               \
    if (detail::use_avx2()) {        \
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

// One row of the vertical running sums of P planes over a band: means[p] receives
// sums ÷ 9 of row y, then the sums move on by a row (+ the row entering, − the one leaving).
template <std::size_t P>
inline __attribute__((always_inline)) void column_step(const float* const (&rows)[P], std::size_t w, std::size_t h,
                                                      std::size_t c0, std::size_t cn, std::size_t y,
                                                      float (*sums)[kColumnBand], float* const (&means)[P]) {
  const std::ptrdiff_t yy = static_cast<std::ptrdiff_t>(y);
  const std::size_t add_row = clamp_index(yy + kRadius + 1, h) * w + c0;
  const std::size_t sub_row = clamp_index(yy - kRadius, h) * w + c0;
  for (std::size_t p = 0; p < P; ++p) {
    float* __restrict sm = sums[p];
    float* __restrict mn = means[p];
    const float* __restrict add = rows[p] + add_row;
    const float* __restrict sub = rows[p] + sub_row;
    for (std::size_t i = 0; i < cn; ++i) {
      mn[i] = sm[i] / kWindow;
      sm[i] = (sm[i] + add[i]) - sub[i];
    }
  }
}

// a and b from the four means of one row of a band.
inline __attribute__((always_inline)) void coefficients_of(const float* __restrict mean_I,
                                                          const float* __restrict corr_I,
                                                          const float* __restrict mean_p,
                                                          const float* __restrict corr_Ip, std::size_t cn,
                                                          float* __restrict ao, float* __restrict bo) {
  for (std::size_t i = 0; i < cn; ++i) {
    const float av = (corr_Ip[i] - mean_I[i] * mean_p[i]) / (corr_I[i] - mean_I[i] * mean_I[i] + kEpsilon);
    ao[i] = av;
    bo[i] = mean_p[i] - av * mean_I[i];
  }
}

// Rows [y0, y1) of a band of the coefficient planes: the means of p and I·p from the column
// sums, those of I and I² from the prepared guide, then a and b, row by row.
inline __attribute__((always_inline)) void coefficient_steps_body(const float* const (&rows)[2],
                                                                 const float* mean_I_plane, const float* corr_I_plane,
                                                                 std::size_t w, std::size_t h, std::size_t c0,
                                                                 std::size_t cn, std::size_t y0, std::size_t y1,
                                                                 float (*sums)[kColumnBand], float* a, float* b) {
  float mean_p[kColumnBand], corr_Ip[kColumnBand];
  float* const means[2] = {mean_p, corr_Ip};
  for (std::size_t y = y0; y < y1; ++y) {
    column_step<2>(rows, w, h, c0, cn, y, sums, means);
    const std::size_t at = y * w + c0;
    coefficients_of(mean_I_plane + at, corr_I_plane + at, mean_p, corr_Ip, cn, a + at, b + at);
  }
}
QUORREL_TWICE(coefficient_steps,
              (const float* const (&rows)[2], const float* mean_I_plane, const float* corr_I_plane, std::size_t w,
               std::size_t h, std::size_t c0, std::size_t cn, std::size_t y0, std::size_t y1,
               float (*sums)[kColumnBand], float* a, float* b),
              (rows, mean_I_plane, corr_I_plane, w, h, c0, cn, y0, y1, sums, a, b))

// The same while the guide's own means are made alongside (planes I, I², p, I·p): they are
// stored for later masks, and a and b come from them as from prepared ones.
inline __attribute__((always_inline)) void guide_coefficient_steps_body(const float* const (&rows)[4],
                                                                       float* mean_I_plane, float* corr_I_plane,
                                                                       std::size_t w, std::size_t h, std::size_t c0,
                                                                       std::size_t cn, std::size_t y0, std::size_t y1,
                                                                       float (*sums)[kColumnBand], float* a,
                                                                       float* b) {
  float mean_I[kColumnBand], corr_I[kColumnBand], mean_p[kColumnBand], corr_Ip[kColumnBand];
  for (std::size_t y = y0; y < y1; ++y) {
    const std::size_t at = y * w + c0;
    // Without planes to keep them in, the guide's means are used and dropped.
    float* const mi = mean_I_plane != nullptr ? mean_I_plane + at : mean_I;
    float* const ci = corr_I_plane != nullptr ? corr_I_plane + at : corr_I;
    float* const means[4] = {mi, ci, mean_p, corr_Ip};
    column_step<4>(rows, w, h, c0, cn, y, sums, means);
    coefficients_of(mi, ci, mean_p, corr_Ip, cn, a + at, b + at);
  }
}
QUORREL_TWICE(guide_coefficient_steps,
              (const float* const (&rows)[4], float* mean_I_plane, float* corr_I_plane, std::size_t w, std::size_t h,
               std::size_t c0, std::size_t cn, std::size_t y0, std::size_t y1, float (*sums)[kColumnBand], float* a,
               float* b),
              (rows, mean_I_plane, corr_I_plane, w, h, c0, cn, y0, y1, sums, a, b))

// Rows [y0, y1) of a band of two smoothed planes.
inline __attribute__((always_inline)) void mean_steps_body(const float* const (&rows)[2], std::size_t w,
                                                          std::size_t h, std::size_t c0, std::size_t cn,
                                                          std::size_t y0, std::size_t y1, float (*sums)[kColumnBand],
                                                          float* ma, float* mb) {
  for (std::size_t y = y0; y < y1; ++y) {
    float* const means[2] = {ma + y * w + c0, mb + y * w + c0};
    column_step<2>(rows, w, h, c0, cn, y, sums, means);
  }
}
QUORREL_TWICE(mean_steps,
              (const float* const (&rows)[2], std::size_t w, std::size_t h, std::size_t c0, std::size_t cn,
               std::size_t y0, std::size_t y1, float (*sums)[kColumnBand], float* ma, float* mb),
              (rows, w, h, c0, cn, y0, y1, sums, ma, mb))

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
  if (detail::use_avx2()) {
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

// Row sums of 8 rows at once, one row a lane: each row's running sum is the same chain of
// operations as in row_sums, only 8 chains advance side by side. The planes are first
// turned into column-major buffers T of (w + 9) × 8 floats, T[(k + 4) × 8 + lane] holding
// row `lane` at column clamp(k) for k in [−4, w + 4], so that every step reads two vectors.
constexpr std::size_t kGroupRows = 8;

inline std::size_t group_buffer_floats(std::size_t w) { return (w + 2 * kRadius + 1) * kGroupRows; }

#if QUORREL_GUIDED_AVX2
QUORREL_AVX2 inline void transpose8(__m256 (&r)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Columns c … c + 7 of 8 row vectors into T.
QUORREL_AVX2 inline void store_columns(__m256 (&r)[8], float* T, std::size_t c) {
  transpose8(r);
  for (std::size_t k = 0; k < 8; ++k) _mm256_storeu_ps(T + (c + k + kRadius) * kGroupRows, r[k]);
}

// The edge columns of T repeat the first and the last column.
QUORREL_AVX2 void pad_columns(float* T, std::size_t w) {
  const __m256 first = _mm256_loadu_ps(T + kRadius * kGroupRows);
  const __m256 last = _mm256_loadu_ps(T + (w - 1 + kRadius) * kGroupRows);
  for (std::size_t k = 0; k < kRadius; ++k) _mm256_storeu_ps(T + k * kGroupRows, first);
  for (std::size_t k = w + kRadius; k < w + 2 * kRadius + 1; ++k) _mm256_storeu_ps(T + k * kGroupRows, last);
}

QUORREL_AVX2 inline __m256 unit_of_bytes(const uint8_t* bytes) {
  const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
  return _mm256_div_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(255.0f));
}

// The first pass's planes of rows mask/guide … + 7 × w: p and I·p into Tp, TIp, and with
// TI non-null also I and I² into TI, TII. Per value as unit_tables: v / 255, u·u, u_I·u_p.
QUORREL_AVX2 void fill_fit_columns(const uint8_t* mask, const uint8_t* guide, std::size_t w, float* Tp, float* TIp,
                                   float* TI, float* TII) {
  std::size_t c = 0;
  for (; c + 8 <= w; c += 8) {
    __m256 m[8], g[8], ip[8];
    for (std::size_t r = 0; r < 8; ++r) {
      m[r] = unit_of_bytes(mask + r * w + c);
      g[r] = unit_of_bytes(guide + r * w + c);
      ip[r] = _mm256_mul_ps(g[r], m[r]);
    }
    store_columns(m, Tp, c);
    store_columns(ip, TIp, c);
    if (TI != nullptr) {
      __m256 ii[8];
      for (std::size_t r = 0; r < 8; ++r) ii[r] = _mm256_mul_ps(g[r], g[r]);
      store_columns(g, TI, c);
      store_columns(ii, TII, c);
    }
  }
  const UnitTables& t = unit_tables();
  for (; c < w; ++c) {
    for (std::size_t r = 0; r < 8; ++r) {
      const std::size_t at = (c + kRadius) * kGroupRows + r;
      const uint8_t mv = mask[r * w + c], gv = guide[r * w + c];
      Tp[at] = t.unit[mv];
      TIp[at] = t.unit[gv] * t.unit[mv];
      if (TI != nullptr) {
        TI[at] = t.unit[gv];
        TII[at] = t.square[gv];
      }
    }
  }
  pad_columns(Tp, w);
  pad_columns(TIp, w);
  if (TI != nullptr) {
    pad_columns(TI, w);
    pad_columns(TII, w);
  }
}

// Rows plane … + 7 × w of a float plane into T.
QUORREL_AVX2 void fill_columns(const float* plane, std::size_t w, float* T) {
  std::size_t c = 0;
  for (; c + 8 <= w; c += 8) {
    __m256 r[8];
    for (std::size_t k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(plane + k * w + c);
    store_columns(r, T, c);
  }
  for (; c < w; ++c) {
    for (std::size_t k = 0; k < 8; ++k) T[(c + kRadius) * kGroupRows + k] = plane[k * w + c];
  }
  pad_columns(T, w);
}

// The 9-wide running sums over T, each ÷ 9, into rows out … + 7 × w.
QUORREL_AVX2 void sum_columns(const float* T, std::size_t w, float* out) {
  const __m256 nine = _mm256_set1_ps(kWindow);
  __m256 s = _mm256_setzero_ps();
  for (std::size_t j = 0; j < 2 * kRadius + 1; ++j) s = _mm256_add_ps(s, _mm256_loadu_ps(T + j * kGroupRows));
  std::size_t i = 0;
  for (; i + 8 <= w; i += 8) {
    __m256 block[8];
    for (std::size_t k = 0; k < 8; ++k) {
      block[k] = _mm256_div_ps(s, nine);
      // Column i + k + 5 comes in at T index i + k + 9, column i + k − 4 leaves at i + k.
      const __m256 add = _mm256_loadu_ps(T + (i + k + 2 * kRadius + 1) * kGroupRows);
      const __m256 sub = _mm256_loadu_ps(T + (i + k) * kGroupRows);
      s = _mm256_add_ps(s, _mm256_sub_ps(add, sub));
    }
    transpose8(block);
    for (std::size_t r = 0; r < 8; ++r) _mm256_storeu_ps(out + r * w + i, block[r]);
  }
  alignas(32) float lanes[8];
  for (; i < w; ++i) {
    _mm256_store_ps(lanes, _mm256_div_ps(s, nine));
    for (std::size_t r = 0; r < 8; ++r) out[r * w + i] = lanes[r];
    const __m256 add = _mm256_loadu_ps(T + (i + 2 * kRadius + 1) * kGroupRows);
    const __m256 sub = _mm256_loadu_ps(T + i * kGroupRows);
    s = _mm256_add_ps(s, _mm256_sub_ps(add, sub));
  }
}
#endif

// Rows of a band's sweep between two looks at what the row passes have finished.
constexpr std::size_t kStepRows = 8;
// Output rows of one task of the last pass.
constexpr std::size_t kStripRows = 16;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Flags and counters of one filter run, kept by the calling thread between runs.
template <class T>
struct AtomicArray {
  std::unique_ptr<std::atomic<T>[]> items;
  std::size_t size = 0;

  std::atomic<T>* reset(std::size_t n) {
    if (n > size) {
      items = std::make_unique<std::atomic<T>[]>(n);
      size = n;
    }
    for (std::size_t i = 0; i < n; ++i) items[i].store(0, std::memory_order_relaxed);
    return items.get();
  }
};

// Working planes kept by the calling thread between frames.
struct GuidedScratch {
  std::vector<float> plane[8];
  std::vector<SamplePosition> columns;
  uint32_t columns_out = 0, columns_in = 0;
  bool doubling = false;
  AtomicArray<uint8_t> first_rows, second_rows;
  AtomicArray<uint32_t> first_bands, second_bands;
};

// Asks for the rows entering a band's sums over the next steps ahead of their use: they were
// mostly just made by other threads.
template <std::size_t P>
inline void fetch_rows(const float* const (&rows)[P], std::size_t w, std::size_t c0, std::size_t cn,
                       std::size_t first, std::size_t last) {
  for (std::size_t y = first; y <= last; ++y) {
    for (std::size_t p = 0; p < P; ++p) {
      const char* r = reinterpret_cast<const char*>(rows[p] + y * w + c0);
      for (std::size_t b = 0; b < cn * sizeof(float); b += 64) __builtin_prefetch(r + b);
    }
  }
}

// The column bands of a plane w wide: a whole number of rounds of `threads` bands where each
// is still 8 columns wide, so that the threads end a band sweep together; widths below
// 57 before rounding their starts down to multiples of 8 keep every band within
// kColumnBand.
std::size_t band_count(std::size_t w, std::size_t threads) {
  const std::size_t least = (w + 55) / 56;
  const std::size_t rounds = (least + threads - 1) / threads * threads;
  return rounds * 8 <= w ? rounds : least;
}

// One filter run as a single parallel pass. Its steps, in order: the row sums of the fit's
// planes (8 rows a step), their column sums and the coefficients a and b (band by band), the
// row sums of a and b (8 rows a step), their column sums (band by band), and the output
// (strip by strip).
// Every thread takes the next step of that list; a step that needs rows of an earlier one
// waits for them. Those are taken already, so some running thread is making them: nothing
// waits for ever, whatever the number of threads, and each value is made by the same
// operations as in the passes one after the other.
struct FilterRun {
  std::size_t w = 0, h = 0, W = 0, H = 0, groups = 0, bands = 0, strips = 0;
  bool wide = false;  // the row passes 8 rows at a time in wide lanes
  const uint8_t* mask = nullptr;
  const uint8_t* guide = nullptr;
  float* mean_I = nullptr;
  float* corr_I = nullptr;
  bool make_guide = false;
  // Row sums of I, I², p and I·p; a and b; their row sums; their means (in the planes of a and b).
  float* rows_I = nullptr;
  float* rows_II = nullptr;
  float* rows_p = nullptr;
  float* rows_Ip = nullptr;
  float* a = nullptr;
  float* b = nullptr;
  float* rows_a = nullptr;
  float* rows_b = nullptr;
  float* mean_a = nullptr;
  float* mean_b = nullptr;
  const SamplePosition* columns = nullptr;
  bool doubling = false;
  const uint8_t* full = nullptr;
  uint8_t* out = nullptr;
  const GuidedRowHooks* hooks = nullptr;

  // On a cache line of its own: every thread takes its steps here.
  alignas(64) std::atomic<std::size_t> next{0};
  char after_next[64 - sizeof(std::atomic<std::size_t>)] = {};
  std::atomic<bool> failed{false};
  std::atomic<uint8_t>* first_rows = nullptr;     // row sums of the fit made, by row
  std::atomic<uint8_t>* second_rows = nullptr;    // row sums of a and b made, by row
  std::atomic<uint32_t>* first_bands = nullptr;   // rows of a and b made, by band
  std::atomic<uint32_t>* second_bands = nullptr;  // rows of the means of a and b made, by band

  std::size_t steps() const { return 2 * groups + 2 * bands + strips; }

  void work() {
    const std::size_t total = steps();
    for (;;) {
      const std::size_t step = next.fetch_add(1, std::memory_order_relaxed);
      if (step >= total) return;
      try {
        run_step(step);
      } catch (...) {
        // Whoever waits for this step's rows gives up instead of waiting for ever.
        failed.store(true, std::memory_order_release);
        throw;
      }
    }
  }

  void run_step(std::size_t step) {
    if (step < groups) return first_rows_of(step);
    step -= groups;
    if (step < bands) return first_band(step);
    step -= bands;
    if (step < groups) return second_rows_of(step);
    step -= groups;
    if (step < bands) return second_band(step);
    strip(step - bands);
  }

  // Waits for work that a running thread is doing; gives the processor up now and then in
  // case that thread is not running at the moment.
  template <class Ready>
  void wait_until(const Ready& ready) const {
    for (unsigned spin = 0; !ready(); ++spin) {
      if (failed.load(std::memory_order_acquire)) throw std::runtime_error("guided_filter: a step failed");
      if (spin < 2048) {
        relax();
      } else {
        std::this_thread::yield();
      }
    }
  }

  // First column of band k (of `bands`, k = bands: the width): multiples of 8 at most
  // kColumnBand apart (see band_count).
  std::size_t band_begin(std::size_t k) const { return k == bands ? w : (k * w / bands) & ~std::size_t{7}; }

  // Waits for rows [ready, last] of a row pass; answers the rows now known to be made.
  std::size_t wait_rows(const std::atomic<uint8_t>* flags, std::size_t ready, std::size_t last) const {
    for (; ready <= last; ++ready) {
      wait_until([&] { return flags[ready].load(std::memory_order_acquire) != 0; });
    }
    return ready;
  }

  // Rows [ready, last] of a row pass that are made already, without waiting; answers the
  // rows now known to be made.
  static std::size_t made_rows(const std::atomic<uint8_t>* flags, std::size_t ready, std::size_t last) {
    while (ready <= last && flags[ready].load(std::memory_order_acquire) != 0) ++ready;
    return ready;
  }

  // Waits until every band has made its rows up to `last`.
  void wait_bands(const std::atomic<uint32_t>* progress, std::size_t last) const {
    for (std::size_t k = 0; k < bands; ++k) {
      wait_until([&] { return progress[k].load(std::memory_order_acquire) > last; });
    }
  }

  // Group k of rows: 8 rows (fewer at the end).
  void first_rows_of(std::size_t k) {
    const std::size_t y0 = k * kGroupRows;
    const std::size_t y1 = std::min(h, y0 + kGroupRows);
#if QUORREL_GUIDED_AVX2
    if (wide && y1 - y0 == kGroupRows) {
      thread_local std::vector<float> columns;
      const std::size_t size = group_buffer_floats(w);
      if (columns.size() < 4 * size) columns.resize(4 * size);
      float* const T = columns.data();
      float* const TI = make_guide ? T + 2 * size : nullptr;
      float* const TII = make_guide ? T + 3 * size : nullptr;
      fill_fit_columns(mask + y0 * w, guide + y0 * w, w, T, T + size, TI, TII);
      sum_columns(T, w, rows_p + y0 * w);
      sum_columns(T + size, w, rows_Ip + y0 * w);
      if (make_guide) {
        sum_columns(TI, w, rows_I + y0 * w);
        sum_columns(TII, w, rows_II + y0 * w);
      }
      for (std::size_t y = y0; y < y1; ++y) first_rows[y].store(1, std::memory_order_release);
      return;
    }
#endif
    for (std::size_t y = y0; y < y1; ++y) first_row(y);
  }

  void second_rows_of(std::size_t k) {
    const std::size_t y0 = k * kGroupRows;
    const std::size_t y1 = std::min(h, y0 + kGroupRows);
#if QUORREL_GUIDED_AVX2
    if (wide && y1 - y0 == kGroupRows) {
      wait_bands(first_bands, y1 - 1);
      thread_local std::vector<float> columns;
      const std::size_t size = group_buffer_floats(w);
      if (columns.size() < size) columns.resize(size);
      float* const T = columns.data();
      fill_columns(a + y0 * w, w, T);
      sum_columns(T, w, rows_a + y0 * w);
      fill_columns(b + y0 * w, w, T);
      sum_columns(T, w, rows_b + y0 * w);
      for (std::size_t y = y0; y < y1; ++y) second_rows[y].store(1, std::memory_order_release);
      return;
    }
#endif
    for (std::size_t y = y0; y < y1; ++y) second_row(y);
  }

  void first_row(std::size_t y) {
    const UnitTables& t = unit_tables();
    const uint8_t* g = guide + y * w;
    const uint8_t* m = mask + y * w;
    if (make_guide) {
      float* const o[4] = {rows_I + y * w, rows_II + y * w, rows_p + y * w, rows_Ip + y * w};
      row_sums<4>(w, o, [&](std::size_t p, std::size_t i) {
        switch (p) {
          case 0:
            return t.unit[g[i]];
          case 1:
            return t.square[g[i]];
          case 2:
            return t.unit[m[i]];
          default:
            return t.unit[g[i]] * t.unit[m[i]];
        }
      });
    } else {
      float* const o[2] = {rows_p + y * w, rows_Ip + y * w};
      row_sums<2>(w, o, [&](std::size_t p, std::size_t i) {
        return p == 0 ? t.unit[m[i]] : t.unit[g[i]] * t.unit[m[i]];
      });
    }
    first_rows[y].store(1, std::memory_order_release);
  }

  void first_band(std::size_t k) {
    const std::size_t c0 = band_begin(k);
    const std::size_t cn = band_begin(k + 1) - c0;
    std::size_t ready = wait_rows(first_rows, 0, std::min<std::size_t>(kRadius, h - 1));
    std::size_t fetched = 0;
    // The column sweep over P planes; steps(sums, y0, y1) makes rows [y0, y1) of a and b.
    const auto sweep = [&]<std::size_t P>(const float* const (&rows)[P], const auto& steps) {
      float sums[P][kColumnBand];
      column_sums_start<P>(rows, w, h, c0, cn, sums);
      for (std::size_t y0 = 0; y0 < h; y0 += kStepRows) {
        const std::size_t y1 = std::min(h, y0 + kStepRows);
        ready = wait_rows(first_rows, ready, std::min(h - 1, y1 + kRadius));
        // The next few steps' rows too, where they are made already.
        ready = made_rows(first_rows, ready, std::min(h - 1, y1 + kStepRows + kRadius));
        fetch_rows<P>(rows, w, c0, cn, fetched, ready - 1);
        fetched = ready;
        steps(sums, y0, y1);
        first_bands[k].store(static_cast<uint32_t>(y1), std::memory_order_release);
      }
    };
    if (make_guide) {
      const float* const rows[4] = {rows_I, rows_II, rows_p, rows_Ip};
      sweep(rows, [&](float (*sums)[kColumnBand], std::size_t y0, std::size_t y1) {
        QUORREL_DISPATCH(guide_coefficient_steps, (rows, mean_I, corr_I, w, h, c0, cn, y0, y1, sums, a, b));
      });
    } else {
      const float* const rows[2] = {rows_p, rows_Ip};
      sweep(rows, [&](float (*sums)[kColumnBand], std::size_t y0, std::size_t y1) {
        QUORREL_DISPATCH(coefficient_steps, (rows, mean_I, corr_I, w, h, c0, cn, y0, y1, sums, a, b));
      });
    }
  }

  void second_row(std::size_t y) {
    wait_bands(first_bands, y);
    const float* ar = a + y * w;
    const float* br = b + y * w;
    float* const o[2] = {rows_a + y * w, rows_b + y * w};
    row_sums<2>(w, o, [&](std::size_t p, std::size_t i) { return p == 0 ? ar[i] : br[i]; });
    second_rows[y].store(1, std::memory_order_release);
  }

  void second_band(std::size_t k) {
    const std::size_t c0 = band_begin(k);
    const std::size_t cn = band_begin(k + 1) - c0;
    std::size_t ready = wait_rows(second_rows, 0, std::min<std::size_t>(kRadius, h - 1));
    std::size_t fetched = 0;
    const float* const rows[2] = {rows_a, rows_b};
    float sums[2][kColumnBand];
    column_sums_start<2>(rows, w, h, c0, cn, sums);
    for (std::size_t y0 = 0; y0 < h; y0 += kStepRows) {
      const std::size_t y1 = std::min(h, y0 + kStepRows);
      ready = wait_rows(second_rows, ready, std::min(h - 1, y1 + kRadius));
      // The next few steps' rows too, where they are made already.
      ready = made_rows(second_rows, ready, std::min(h - 1, y1 + kStepRows + kRadius));
      fetch_rows<2>(rows, w, c0, cn, fetched, ready - 1);
      fetched = ready;
      QUORREL_DISPATCH(mean_steps, (rows, w, h, c0, cn, y0, y1, sums, mean_a, mean_b));
      second_bands[k].store(static_cast<uint32_t>(y1), std::memory_order_release);
    }
  }

  // Output rows [Y0, Y1): the low-resolution rows they fall between are interpolated along
  // x once into this thread's buffer, then each output row blends two of them.
  void strip(std::size_t s) {
    const std::size_t Y0 = s * kStripRows;
    const std::size_t Y1 = std::min(H, Y0 + kStripRows);
    SamplePosition at[kStripRows];
    std::size_t lo = h, hi = 0;
    for (std::size_t Y = Y0; Y < Y1; ++Y) {
      at[Y - Y0] = sample_position(static_cast<uint32_t>(Y), static_cast<uint32_t>(H), static_cast<uint32_t>(h));
      lo = std::min<std::size_t>(lo, at[Y - Y0].i0);
      hi = std::max<std::size_t>(hi, std::max(at[Y - Y0].i0, at[Y - Y0].i1));
    }
    if (hooks->before) hooks->before(Y0, Y1);
    wait_bands(second_bands, hi);
    thread_local std::vector<float> along;
    const std::size_t n = hi - lo + 1;
    if (along.size() < 2 * n * W) along.resize(2 * n * W);
    float* const along_a = along.data();
    float* const along_b = along.data() + n * W;
    for (std::size_t r = 0; r < n; ++r) {
      interpolate_row(mean_a + (lo + r) * w, columns, W, doubling, along_a + r * W);
      interpolate_row(mean_b + (lo + r) * w, columns, W, doubling, along_b + r * W);
    }
    for (std::size_t Y = Y0; Y < Y1; ++Y) {
      const SamplePosition& r = at[Y - Y0];
      upsample(along_a + (r.i0 - lo) * W, along_a + (r.i1 - lo) * W, along_b + (r.i0 - lo) * W,
               along_b + (r.i1 - lo) * W, r.weight, full + Y * W, out + Y * W, W);
    }
    if (hooks->after) hooks->after(Y0, Y1);
  }
};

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

void GuidedGuide::assign(std::span<const uint8_t> guide, uint32_t n, uint32_t c, bool shared) {
  require_size(guide.size(), n, c, "guide");
  guide_.assign(guide.begin(), guide.end());
  shared_ = shared;
  if (shared) {
    mean_I_.resize(guide_.size());
    corr_I_.resize(guide_.size());
  }
  n_ = n;
  c_ = c;
  means_made_ = false;
}

void GuidedGuide::prepare(std::span<const uint8_t> guide, uint32_t n, uint32_t c) {
  assign(guide, n, c, true);
  const std::size_t w = n, h = c, count = w * h;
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
  const float* const rows[2] = {P0, P1};
  float* const mean_I = mean_I_.data();
  float* const corr_I = corr_I_.data();
  const std::size_t bands = (w + kColumnBand - 1) / kColumnBand;
  pool::parallel_for(bands, count * 2, [&](std::size_t k) {
    const std::size_t c0 = k * kColumnBand;
    const std::size_t cn = std::min(w, c0 + kColumnBand) - c0;
    float sums[2][kColumnBand];
    column_sums_start<2>(rows, w, h, c0, cn, sums);
    QUORREL_DISPATCH(mean_steps, (rows, w, h, c0, cn, 0, h, sums, mean_I, corr_I));
  });
  means_made_ = true;
}

void guided_filter_into(std::span<const uint8_t> mask, std::span<const uint8_t> guide, uint32_t n, uint32_t c,
                        std::span<const uint8_t> full_guide, uint32_t W, uint32_t H, std::vector<uint8_t>& out) {
  require_size(mask.size(), n, c, "mask");
  require_size(guide.size(), n, c, "guide");
  require_size(full_guide.size(), W, H, "full guide");
  thread_local GuidedGuide assigned;
  assigned.assign(guide, n, c);
  guided_filter_into(mask, assigned, full_guide, W, H, out);
}

void guided_filter_into(std::span<const uint8_t> mask, GuidedGuide& guide, std::span<const uint8_t> full_guide,
                        uint32_t W, uint32_t H, std::vector<uint8_t>& out) {
  guided_filter_into(mask, guide, full_guide, W, H, out, GuidedRowHooks{});
}

void guided_filter_into(std::span<const uint8_t> mask, GuidedGuide& guide, std::span<const uint8_t> full_guide,
                        uint32_t W, uint32_t H, std::vector<uint8_t>& out,
                        const GuidedRowHooks& hooks) {
  if (guide.empty()) throw std::invalid_argument("guided_filter: the guide is not prepared");
  const uint32_t n = guide.n_, c = guide.c_;
  require_size(mask.size(), n, c, "mask");
  require_size(full_guide.size(), W, H, "full guide");

  // The same arithmetic as guided_coefficients, box_mean and the interpolation, value for
  // value, with the passes fused (see FilterRun).
  thread_local GuidedScratch scratch;
  const std::size_t w = n, h = c, count = w * h;
  const bool make_guide = !guide.means_made_;
  for (std::size_t k = make_guide ? 0 : 2; k < 8; ++k) scratch.plane[k].resize(count);
  if (scratch.columns_out != W || scratch.columns_in != n) {
    scratch.columns = sample_positions(W, n);
    scratch.columns_out = W;
    scratch.columns_in = n;
    scratch.doubling = exact_doubling(scratch.columns, n);
  }
  out.resize(std::size_t{W} * H);

  const std::size_t threads = std::size_t{pool::worker_count()} + 1;
  FilterRun run;
  run.w = w;
  run.h = h;
  run.W = W;
  run.H = H;
  run.groups = (h + kGroupRows - 1) / kGroupRows;
#if QUORREL_GUIDED_AVX2
  run.wide = detail::use_avx2();
#endif
  run.bands = band_count(w, threads);
  run.strips = (std::size_t{H} + kStripRows - 1) / kStripRows;
  run.mask = mask.data();
  run.guide = guide.guide_.data();
  const bool keep = make_guide && guide.shared_;
  run.mean_I = make_guide && !keep ? nullptr : guide.mean_I_.data();
  run.corr_I = make_guide && !keep ? nullptr : guide.corr_I_.data();
  run.make_guide = make_guide;
  run.rows_I = make_guide ? scratch.plane[0].data() : nullptr;
  run.rows_II = make_guide ? scratch.plane[1].data() : nullptr;
  run.rows_p = scratch.plane[2].data();
  run.rows_Ip = scratch.plane[3].data();
  run.a = scratch.plane[4].data();
  run.b = scratch.plane[5].data();
  run.rows_a = scratch.plane[6].data();
  run.rows_b = scratch.plane[7].data();
  // The means of a and b take the place of a and b: a band sweep writes row y of them once
  // the row sums of every row up to y + 4 are made, so row y of a and b has been read.
  run.mean_a = run.a;
  run.mean_b = run.b;
  run.columns = scratch.columns.data();
  run.doubling = scratch.doubling;
  run.full = full_guide.data();
  run.out = out.data();
  run.hooks = &hooks;
  run.first_rows = scratch.first_rows.reset(h);
  run.second_rows = scratch.second_rows.reset(h);
  run.first_bands = scratch.first_bands.reset(run.bands);
  run.second_bands = scratch.second_bands.reset(run.bands);

  pool::parallel_for(threads, std::size_t{W} * H, [&](std::size_t) { run.work(); });
  if (keep) guide.means_made_ = true;
}

}  // namespace quorrel
