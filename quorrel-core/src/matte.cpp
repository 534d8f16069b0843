#include "quorrel/core/matte.hpp"

#include <algorithm>
#include <climits>
#include <array>
#include <cmath>
#include <stdexcept>

#include "cpu_features.hpp"
#include "kernel_math.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/worker_pool.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_MATTE_AVX2 1
#define QUORREL_AVX2 __attribute__((target("avx2")))
#else
#define QUORREL_MATTE_AVX2 0
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorrel {
namespace {

using detail::round_to_byte;

constexpr uint8_t kNearAlpha = 96;
constexpr uint8_t kSurePerson = 200;
constexpr uint8_t kKeepPerson = 128;
constexpr uint32_t kProtectedSample = 129u * 65536u;
constexpr uint8_t kVetoBelow = 190;
constexpr uint8_t kVetoStill = 75;
constexpr uint8_t kStillMotion = 4;

const std::array<float, 256>& contrast_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int a = 0; a < 256; ++a) {
      const float x = std::clamp((static_cast<float>(a) / 255.0f - 0.25f) / 0.65f, 0.0f, 1.0f);
      t[a] = (3.0f - 2.0f * x) * (x * x) * 255.0f;
    }
    return t;
  }();
  return table;
}

// Bilinear taps from the full grid onto the half grid: a half-grid pixel spans 2k full
// pixels, so full index i maps to (i + ½) ÷ 2k − ½ half pixels, kept as 8-bit fractions.
struct Tap {
  uint32_t i0;
  uint32_t i1;
  uint32_t frac;
};

std::vector<Tap> half_grid_taps(uint32_t full_len, uint32_t k, uint32_t half_len) {
  std::vector<Tap> taps(full_len);
  for (uint32_t i = 0; i < full_len; ++i) {
    const int64_t q = (512 * int64_t{i} + 256) / (4 * int64_t{k}) - 128;
    const uint64_t p = q < 0 ? 0 : static_cast<uint64_t>(q);
    const uint32_t i0 = static_cast<uint32_t>(std::min<uint64_t>(half_len - 1, p / 256));
    taps[i] = Tap{i0, std::min(half_len - 1, i0 + 1), static_cast<uint32_t>(p % 256)};
  }
  return taps;
}

#if QUORREL_MATTE_AVX2
QUORREL_AVX2 inline __m256i widen8(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// The half-grid row interpolated at the full columns 2k·i + r of half columns i = 1 ..
// V − 2, eight i a step, for 2k = 2 and 4: there column 2k·i + r reads half columns i + o
// and i + o + 1 with a weight that depends on r alone (o = −1 or 0), so each phase is one
// vector and the phases interleave. Answers the first i it did not do.
QUORREL_AVX2 std::size_t interpolate_inner_avx2(const uint8_t* row, std::size_t V, uint32_t k, const Tap* phase,
                                                uint32_t* dst) {
  const std::size_t f = 2 * std::size_t{k};
  std::size_t i = 1;
  if (f == 2) {
    const __m256i w00 = _mm256_set1_epi32(static_cast<int>(256 - phase[0].frac));
    const __m256i w01 = _mm256_set1_epi32(static_cast<int>(phase[0].frac));
    const __m256i w10 = _mm256_set1_epi32(static_cast<int>(256 - phase[1].frac));
    const __m256i w11 = _mm256_set1_epi32(static_cast<int>(phase[1].frac));
    const std::ptrdiff_t o0 = static_cast<std::ptrdiff_t>(phase[0].i0) - 1;
    const std::ptrdiff_t o1 = static_cast<std::ptrdiff_t>(phase[1].i0) - 1;
    for (; i + 8 <= V - 1; i += 8) {
      const __m256i e = _mm256_add_epi32(_mm256_mullo_epi32(widen8(row + i + o0), w00),
                                         _mm256_mullo_epi32(widen8(row + i + o0 + 1), w01));
      const __m256i o = _mm256_add_epi32(_mm256_mullo_epi32(widen8(row + i + o1), w10),
                                         _mm256_mullo_epi32(widen8(row + i + o1 + 1), w11));
      const __m256i lo = _mm256_unpacklo_epi32(e, o), hi = _mm256_unpackhi_epi32(e, o);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * i + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
  } else if (f == 4) {
    __m256i p[4];
    for (; i + 8 <= V - 1; i += 8) {
      for (int r = 0; r < 4; ++r) {
        const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(phase[r].i0) - 1;
        p[r] = _mm256_add_epi32(
            _mm256_mullo_epi32(widen8(row + i + o), _mm256_set1_epi32(static_cast<int>(256 - phase[r].frac))),
            _mm256_mullo_epi32(widen8(row + i + o + 1), _mm256_set1_epi32(static_cast<int>(phase[r].frac))));
      }
      const __m256i t0 = _mm256_unpacklo_epi32(p[0], p[1]), t1 = _mm256_unpacklo_epi32(p[2], p[3]);
      const __m256i t2 = _mm256_unpackhi_epi32(p[0], p[1]), t3 = _mm256_unpackhi_epi32(p[2], p[3]);
      const __m256i u0 = _mm256_unpacklo_epi64(t0, t1), u1 = _mm256_unpackhi_epi64(t0, t1);
      const __m256i u2 = _mm256_unpacklo_epi64(t2, t3), u3 = _mm256_unpackhi_epi64(t2, t3);
      __m256i* out = reinterpret_cast<__m256i*>(dst + 4 * i);
      _mm256_storeu_si256(out, _mm256_permute2x128_si256(u0, u1, 0x20));
      _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(u2, u3, 0x20));
      _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(u0, u1, 0x31));
      _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(u2, u3, 0x31));
    }
  }
  _mm256_zeroupper();
  return i;
}
#endif

// A half-grid mask interpolated along x at every full column, for every half-grid row, on
// the calling thread; the vertical step then needs just two of these rows per full row.
void interpolate_rows(const std::vector<uint8_t>& mask, uint32_t V, uint32_t W, uint32_t k,
                      const std::vector<Tap>& columns, std::vector<uint32_t>& out) {
  const std::size_t w = columns.size();
  out.resize(std::size_t{W} * w);
  const std::size_t f = 2 * std::size_t{k};
#if QUORREL_MATTE_AVX2
  const bool wide = detail::use_avx2() && (f == 2 || f == 4) && V >= 3;
#endif
  for (std::size_t y = 0; y < W; ++y) {
    const uint8_t* row = mask.data() + y * V;
    uint32_t* dst = out.data() + y * w;
    auto plain = [&](std::size_t x0, std::size_t x1) {
      for (std::size_t x = x0; x < x1; ++x) {
        const Tap& t = columns[x];
        dst[x] = (256 - t.frac) * row[t.i0] + t.frac * row[t.i1];
      }
    };
    std::size_t x = 0;
#if QUORREL_MATTE_AVX2
    // `columns` from 2k on holds the taps of the columns 2k + r (r below 2k).
    if (wide) {
      const std::size_t end = interpolate_inner_avx2(row, V, k, columns.data() + f, dst);
      plain(0, f);
      x = end * f;
    }
#endif
    plain(x, w);
  }
}

// Byte passes over the half grid, sixteen bytes a step: 255 where a ≥ t (and, with b,
// where also b ≠ 0), else 0; and |a − b|.
void at_least_mask(const uint8_t* a, uint8_t t, const uint8_t* b, uint8_t* out, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i tv = _mm_set1_epi8(static_cast<char>(t));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i av = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    __m128i r = _mm_cmpeq_epi8(_mm_max_epu8(av, tv), av);
    if (b) r = _mm_andnot_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)), zero), r);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), r);
  }
#endif
  for (; i < n; ++i) out[i] = a[i] >= t && (!b || b[i] != 0) ? 255 : 0;
}

void absolute_difference(const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i av = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(_mm_subs_epu8(av, bv), _mm_subs_epu8(bv, av)));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(std::abs(int{a[i]} - int{b[i]}));
}

void check_refine_contract(std::size_t alpha_len, uint32_t w, uint32_t h, std::size_t person_len, bool has_person,
                           std::size_t luma_len, uint32_t n, uint32_t c) {
  if (n < 2 || c < 2 || n % 2 != 0 || c % 2 != 0) {
    throw std::invalid_argument("Matte::refine: small size must be even and at least 2 × 2");
  }
  if (w == 0 || h == 0 || w % n != 0 || h % c != 0 || w / n != h / c) {
    throw std::invalid_argument("Matte::refine: full size is not a whole multiple of the small size");
  }
  if (alpha_len < uint64_t{w} * h) throw std::invalid_argument("Matte::refine: alpha shorter than w × h");
  const uint64_t small = uint64_t{n} * c;
  if (luma_len < small) throw std::invalid_argument("Matte::refine: luma shorter than n × c");
  if (has_person && person_len < small) throw std::invalid_argument("Matte::refine: person mask shorter than n × c");
}

inline float blend(float v, float q, uint8_t r) {
  const float d = v - q;
  const float D = std::fabs(d);
  if (D < 72.0f) {
    const float u = r < 5 ? 0.85f : (r >= 20 ? 0.0f : static_cast<float>(20 - r) * 0.85f * 0.0625f);
    const float g = D <= 24.0f ? 0.8f : (72.0f - D) * 0.8f / 48.0f;
    return q + d * (1.0f - std::max(u, g));
  }
  if (r <= 8) {
    const float u = r < 5 ? 0.85f : static_cast<float>(20 - r) * 0.85f * 0.0625f;
    return q + d * (1.0f - u);
  }
  return v;
}

// The motion weight u of blend() for each motion value (the same for both of its uses).
const std::array<float, 256>& motion_weights() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int r = 0; r < 256; ++r) {
      t[r] = r < 5 ? 0.85f : (r >= 20 ? 0.0f : static_cast<float>(20 - r) * 0.85f * 0.0625f);
    }
    return t;
  }();
  return table;
}

#if QUORREL_MATTE_AVX2
// One full row of the pixel loop, eight pixels a step: the confined alpha in 32-bit lanes
// (x / 255 for x below 2^16 is (x * 32897) >> 23, and every product here stays below 2^31),
// its contrast value from the table, then the temporal blend and the rounding. The blend
// computes both branches of blend() with the same operations in the same order and keeps
// the one blend() would take, so the values are exactly blend()'s; the weight falls
// strictly with the motion from 5 on, so "motion at most 8" is "weight at least the weight
// of 8". Answers how far it got; the rest is left to the plain loop.
QUORREL_AVX2 std::size_t refine_row_avx2(uint8_t* a_row, const uint32_t* k0, const uint32_t* k1, const uint32_t* r0,
                                         const uint32_t* r1, uint32_t gy, uint32_t fy, const uint8_t* still,
                                         const float* contrast, const float* uw, float slow_from, bool with_history,
                                         float* h_row, std::size_t w) {
  const __m256i vgy = _mm256_set1_epi32(static_cast<int>(gy)), vfy = _mm256_set1_epi32(static_cast<int>(fy));
  const __m256i magic = _mm256_set1_epi32(32897);
  const __m256i protect_above = _mm256_set1_epi32(static_cast<int>(kProtectedSample) - 1);
  const __m256i veto_below = _mm256_set1_epi32(kVetoBelow);
  const __m256i still_above = _mm256_set1_epi32(kVetoStill - 1);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 c72 = _mm256_set1_ps(72.0f), c24 = _mm256_set1_ps(24.0f), c08 = _mm256_set1_ps(0.8f);
  const __m256 c48 = _mm256_set1_ps(48.0f), one = _mm256_set1_ps(1.0f), slow_limit = _mm256_set1_ps(slow_from);
  std::size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    __m256i a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a_row + x)));
    __m256i keep = _mm256_setzero_si256();  // all ones where protected
    if (k0) {
      const __m256i s = _mm256_add_epi32(
          _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(k0 + x)), vgy),
          _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(k1 + x)), vfy));
      const __m256i t = _mm256_mullo_epi32(_mm256_srli_epi32(s, 16), a);
      a = _mm256_srli_epi32(_mm256_mullo_epi32(t, magic), 23);
      keep = _mm256_cmpgt_epi32(s, protect_above);
    }
    if (r0) {
      const __m256i s = _mm256_add_epi32(
          _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + x)), vgy),
          _mm256_mullo_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + x)), vfy));
      a = _mm256_max_epu32(a, _mm256_srli_epi32(s, 16));
    }
    const __m256i st = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(still + x)));
    const __m256i veto = _mm256_andnot_si256(
        keep, _mm256_and_si256(_mm256_cmpgt_epi32(veto_below, a), _mm256_cmpgt_epi32(st, still_above)));
    __m256 v = _mm256_i32gather_ps(contrast, _mm256_andnot_si256(veto, a), 4);
    if (with_history) {
      const __m256 q = _mm256_loadu_ps(h_row + x);
      const __m256 u = _mm256_loadu_ps(uw + x);
      const __m256 d = _mm256_sub_ps(v, q);
      const __m256 D = _mm256_and_ps(d, abs_mask);
      // The sloped part of the weight (a division) only where some lane lies between 24 and 72.
      const __m256 flat = _mm256_cmp_ps(D, c24, _CMP_LE_OQ);
      const __m256 near_lane = _mm256_cmp_ps(D, c72, _CMP_LT_OQ);
      __m256 g = c08;
      if (!_mm256_testz_ps(_mm256_andnot_ps(flat, near_lane), _mm256_andnot_ps(flat, near_lane))) {
        g = _mm256_blendv_ps(_mm256_div_ps(_mm256_mul_ps(_mm256_sub_ps(c72, D), c08), c48), c08, flat);
      }
      const __m256 near = _mm256_add_ps(q, _mm256_mul_ps(d, _mm256_sub_ps(one, _mm256_max_ps(g, u))));
      const __m256 moving = _mm256_add_ps(q, _mm256_mul_ps(d, _mm256_sub_ps(one, u)));
      const __m256 far = _mm256_blendv_ps(v, moving, _mm256_cmp_ps(u, slow_limit, _CMP_GE_OQ));
      v = _mm256_blendv_ps(far, near, near_lane);
    }
    _mm256_storeu_ps(h_row + x, v);
    // round_to_byte: NaN and below 0 to 0, from 255 on 255, else half away from zero.
    const __m256 c = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    const __m256i whole = _mm256_cvttps_epi32(c);
    const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(c, _mm256_cvtepi32_ps(whole)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
    const __m256i rounded = _mm256_sub_epi32(whole, _mm256_castps_si256(up));
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(a_row + x), _mm_packus_epi16(words, words));
  }
  _mm256_zeroupper();
  return x;
}

// The motion weights of a row of motion values, eight a step from the table.
QUORREL_AVX2 std::size_t weights_row_avx2(const uint8_t* motion, const float* table, float* uw, std::size_t w) {
  std::size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256i r = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(motion + x)));
    _mm256_storeu_ps(uw + x, _mm256_i32gather_ps(table, r, 4));
  }
  _mm256_zeroupper();
  return x;
}
#endif

// The stillness counters of one small-grid row: 0 where the motion of its half-grid pixel
// (m, spread to one a pixel) is above 4, else one more, saturating at 255.
void count_still_row(const uint8_t* m, uint8_t* still, std::size_t n) {
  std::size_t x = 0;
#if defined(__SSE2__)
  const __m128i moving_from = _mm_set1_epi8(static_cast<char>(kStillMotion + 1));
  const __m128i one = _mm_set1_epi8(1);
  for (; x + 16 <= n; x += 16) {
    const __m128i mv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
    const __m128i moving = _mm_cmpeq_epi8(_mm_max_epu8(mv, moving_from), mv);
    const __m128i counted = _mm_adds_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(still + x)), one);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(still + x), _mm_andnot_si128(moving, counted));
  }
#endif
  for (; x < n; ++x) still[x] = m[x] > kStillMotion ? 0 : static_cast<uint8_t>(std::min(still[x] + 1, 255));
}

// Per-thread rows of the pixel loop.
struct RowScratch {
  std::vector<float> weight;
  std::vector<uint8_t> still, motion;
};

// Half-grid scratch of the calling thread, kept from frame to frame.
struct HalfScratch {
  std::vector<uint8_t> alpha_max, luma, m, mask, likely, motion_line;
};

}  // namespace

float matte_contrast(uint8_t alpha) { return contrast_table()[alpha]; }

float matte_temporal_blend(float v, float q, uint8_t r) { return blend(v, q, r); }

void Matte::reset() {
  still.clear();
  history.reset();
  prev_luma.reset();
  person_half.clear();
  alpha_half.clear();
}

void Matte::refine(std::span<uint8_t> alpha, uint32_t w, uint32_t h, std::optional<std::span<const uint8_t>> person,
                   std::span<const uint8_t> luma, uint32_t n, uint32_t c,
                   std::optional<std::span<const uint8_t>> alpha_max_half,
                   const std::function<void(std::size_t, std::size_t)>& half_rows_done) {
  check_refine_contract(alpha.size(), w, h, person ? person->size() : 0, person.has_value(), luma.size(), n, c);
  const uint32_t k = w / n;
  const uint32_t V = n / 2;
  const uint32_t W = c / 2;
  const uint32_t f = 2 * k;  // full pixels a half-grid pixel spans
  const std::size_t half_count = std::size_t{V} * W;
  const std::size_t small_count = std::size_t{n} * c;
  thread_local HalfScratch half;

  const std::vector<Tap> columns = half_grid_taps(w, k, V);
  const std::vector<Tap> rows = half_grid_taps(h, k, W);
  // Kept by the calling thread from frame to frame. (The tasks below run on other threads
  // too: they reach the calling thread's buffers through these references.)
  HalfScratch& scratch = half;
  thread_local std::vector<uint32_t> kept_keep_rows, kept_rescue_rows;
  std::vector<uint32_t>& keep_rows = kept_keep_rows;
  std::vector<uint32_t>& rescue_rows = kept_rescue_rows;

  // Person guidance on the half grid: the pooled masks, then the rescued and the kept
  // regions, each interpolated along the full rows.
  const uint8_t* A = nullptr;
  if (person) {
    person_half.resize(half_count);
    pool_downscale_into(person->data(), n, c, 2, true, person_half.data());
    if (alpha_max_half) {
      if (alpha_max_half->size() < half_count) {
        throw std::invalid_argument("Matte::refine: block maxima shorter than the half grid");
      }
      A = alpha_max_half->data();
    } else {
      scratch.alpha_max.resize(half_count);
      pool_downscale_into(alpha.data(), w, h, f, true, scratch.alpha_max.data());
      A = scratch.alpha_max.data();
    }
  } else {
    person_half.clear();
  }
  const uint8_t* P = person_half.data();
  auto rescue_task = [&] {
    std::vector<uint8_t>& mask = scratch.mask;
    mask.resize(half_count);
    at_least_mask(A, kNearAlpha + 1, nullptr, mask.data(), half_count);  // the subject
    const std::vector<uint8_t> near = morph_filter(mask, V, W, 6, true);
    at_least_mask(P, kSurePerson, near.data(), mask.data(), half_count);  // sure person
    interpolate_rows(morph_filter(mask, V, W, 3, false), V, W, k, columns, rescue_rows);
  };
  auto keep_task = [&] {
    std::vector<uint8_t>& mask = scratch.likely;
    mask.resize(half_count);
    at_least_mask(P, kKeepPerson, nullptr, mask.data(), half_count);  // likely person
    interpolate_rows(box_blur(morph_filter(mask, V, W, 3, true), V, W, 2), V, W, k, columns, keep_rows);
  };

  // Motion on the half grid, and stillness on the small grid, where each half-grid motion
  // value covers 2 × 2 pixels.
  std::vector<uint8_t> motion;
  auto motion_task = [&] {
    std::vector<uint8_t>& L = scratch.luma;
    L.resize(half_count);
    pool_downscale_into(luma.data(), n, c, 2, false, L.data());
    std::vector<uint8_t>& m = scratch.m;
    if (prev_luma && prev_luma->size() == half_count) {
      m.resize(half_count);
      absolute_difference(L.data(), prev_luma->data(), m.data(), half_count);
    } else {
      m.assign(half_count, 255);
    }
    if (!prev_luma) prev_luma.emplace();
    std::swap(*prev_luma, L);
    motion = box_blur(morph_filter(m, V, W, 1, true), V, W, 1);
    if (still.size() != small_count) still.assign(small_count, 0);
    scratch.motion_line.resize(n);
    for (std::size_t y = 0; y < c; ++y) {
      if (y % 2 == 0) detail::spread_row(motion.data() + (y / 2) * V, n, 2, scratch.motion_line.data());
      count_still_row(scratch.motion_line.data(), still.data() + y * n, n);
    }
  };
  // The three chains are independent: with a person mask they run side by side.
  if (person) {
    pool::parallel_for(3, [&](std::size_t task) {
      if (task == 0) {
        motion_task();
      } else if (task == 1) {
        rescue_task();
      } else {
        keep_task();
      }
    });
  } else {
    motion_task();
  }
  const bool with_keep = person.has_value();

  const bool with_history = history && history->size() == std::size_t{w} * h;
  std::vector<float> next = with_history ? std::move(*history) : std::vector<float>(std::size_t{w} * h);
  history.reset();

  const std::array<float, 256>& contrast = contrast_table();
  const std::array<float, 256>& weights = motion_weights();
  alpha_half.resize(half_count);

  // Whole half-grid rows (f full rows each) a task, so that each task also makes the mean
  // of its finished blocks.
  pool::parallel_for_ranges(W, std::size_t{w} * h, [&](std::size_t j_begin, std::size_t j_end) {
    // Kept by each thread from frame to frame.
    thread_local RowScratch rows_scratch;
    rows_scratch.weight.resize(w);
    rows_scratch.still.resize(w);
    rows_scratch.motion.resize(w);
    float* uw = rows_scratch.weight.data();
    const uint8_t* stillx = rows_scratch.still.data();
    uint8_t* motionx = rows_scratch.motion.data();
    std::size_t still_of = SIZE_MAX;
#if QUORREL_MATTE_AVX2
    const bool wide = detail::use_avx2();
#endif
    for (std::size_t j = j_begin; j < j_end; ++j) {
      // The motion weights change every f rows only.
      detail::spread_row(motion.data() + j * V, w, f, motionx);
      if (with_history) {
        std::size_t x = 0;
#if QUORREL_MATTE_AVX2
        if (wide) x = weights_row_avx2(motionx, weights.data(), uw, w);
#endif
        for (; x < w; ++x) uw[x] = weights[motionx[x]];
      }
      for (std::size_t y = j * f; y < (j + 1) * f; ++y) {
        const Tap& ty = rows[y];
        const uint32_t fy = ty.frac;
        const uint32_t gy = 256 - fy;
        const uint32_t* k0 = with_keep ? keep_rows.data() + std::size_t{ty.i0} * w : nullptr;
        const uint32_t* k1 = with_keep ? keep_rows.data() + std::size_t{ty.i1} * w : nullptr;
        const uint32_t* r0 = with_keep ? rescue_rows.data() + std::size_t{ty.i0} * w : nullptr;
        const uint32_t* r1 = with_keep ? rescue_rows.data() + std::size_t{ty.i1} * w : nullptr;
        uint8_t* a_row = alpha.data() + y * w;
        float* h_row = next.data() + y * w;
        // The stillness counters change every k rows only.
        if (k == 1) {
          stillx = still.data() + y * n;
        } else if (y / k != still_of) {
          still_of = y / k;
          detail::spread_row(still.data() + still_of * n, w, k, rows_scratch.still.data());
        }
        std::size_t x = 0;
#if QUORREL_MATTE_AVX2
        if (wide) {
          x = refine_row_avx2(a_row, k0, k1, r0, r1, gy, fy, stillx, contrast.data(), uw, weights[8], with_history,
                              h_row, w);
        }
#endif
        for (; x < w; ++x) {
          uint32_t a = a_row[x];
          bool is_protected = false;
          if (k0) {
            const uint32_t s = k0[x] * gy + k1[x] * fy;
            a = (s >> 16) * a / 255;
            is_protected = s >= kProtectedSample;
          }
          if (r0) a = std::max(a, (r0[x] * gy + r1[x] * fy) >> 16);
          if (!is_protected && a < kVetoBelow && stillx[x] >= kVetoStill) a = 0;
          float v = contrast[a];
          if (with_history) v = blend(v, h_row[x], motionx[x]);
          h_row[x] = v;
          a_row[x] = round_to_byte(v);
        }
      }
    }
    pool_downscale_rows(alpha.data(), w, f, V, false, j_begin, j_end, alpha_half.data());
    if (half_rows_done) half_rows_done(j_begin, j_end);
  });
  history = std::move(next);
}

}  // namespace quorrel
