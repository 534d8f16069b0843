#include "quorrel/core/matte.hpp"

#include <algorithm>
#include <climits>
#include <array>
#include <cmath>
#include <stdexcept>

#include "kernel_math.hpp"
#include "quorrel/core/worker_pool.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_MATTE_AVX2 1
#define QUORREL_AVX2 __attribute__((target("avx2")))
#else
#define QUORREL_MATTE_AVX2 0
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

// One half-grid mask interpolated along x at every full column, for every half-grid row;
// the vertical step then needs just two of these rows per full row.
void interpolate_rows(const std::vector<uint8_t>& mask, uint32_t V, uint32_t W, const std::vector<Tap>& columns,
                      std::vector<uint32_t>& out) {
  const std::size_t w = columns.size();
  out.resize(std::size_t{W} * w);
  pool::parallel_for(W, [&](std::size_t y) {
    const uint8_t* row = mask.data() + y * V;
    uint32_t* dst = out.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      const Tap& t = columns[x];
      dst[x] = (256 - t.frac) * row[t.i0] + t.frac * row[t.i1];
    }
  });
}

std::vector<uint8_t> threshold_mask(const std::vector<uint8_t>& m, uint8_t at_least) {
  std::vector<uint8_t> out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] >= at_least ? 255 : 0;
  return out;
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

// The second half of a row: the temporal blend and rounding, from the contrast values (v)
// and motion weights (u) of the row. Answers how far it got; the rest is left to the plain
// loop.
#if QUORREL_MATTE_AVX2
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Every lane computes both branches of blend() with the same operations in the same order
// and keeps the one blend() would take, so the values are exactly blend()'s. The weight
// falls strictly with the motion from 5 on, so "motion at most 8" is "weight at least the
// weight of 8".
QUORREL_AVX2 std::size_t finish_row_avx2(const float* cv, const float* uw, float slow_from, bool with_history,
                                         float* h_row, uint8_t* a_row, std::size_t w) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 c72 = _mm256_set1_ps(72.0f), c24 = _mm256_set1_ps(24.0f), c08 = _mm256_set1_ps(0.8f);
  const __m256 c48 = _mm256_set1_ps(48.0f), one = _mm256_set1_ps(1.0f), slow_limit = _mm256_set1_ps(slow_from);
  std::size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    __m256 v = _mm256_loadu_ps(cv + x);
    if (with_history) {
      const __m256 q = _mm256_loadu_ps(h_row + x);
      const __m256 u = _mm256_loadu_ps(uw + x);
      const __m256 d = _mm256_sub_ps(v, q);
      const __m256 D = _mm256_and_ps(d, abs_mask);
      const __m256 g = _mm256_blendv_ps(_mm256_div_ps(_mm256_mul_ps(_mm256_sub_ps(c72, D), c08), c48), c08,
                                        _mm256_cmp_ps(D, c24, _CMP_LE_OQ));
      const __m256 near = _mm256_add_ps(q, _mm256_mul_ps(d, _mm256_sub_ps(one, _mm256_max_ps(g, u))));
      const __m256 still = _mm256_add_ps(q, _mm256_mul_ps(d, _mm256_sub_ps(one, u)));
      const __m256 far = _mm256_blendv_ps(v, still, _mm256_cmp_ps(u, slow_limit, _CMP_GE_OQ));
      v = _mm256_blendv_ps(far, near, _mm256_cmp_ps(D, c72, _CMP_LT_OQ));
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
#endif

#if QUORREL_MATTE_AVX2
// The integer first half of a row, eight pixels a step in 32-bit lanes: the confined
// alpha, each value exactly as the plain loop makes it (x / 255 for x below 2^16 is
// (x * 32897) >> 23, and every product here stays below 2^31). Writes the alpha values to
// idx and answers how far it got.
QUORREL_AVX2 std::size_t confine_row_avx2(const uint8_t* a_row, const uint32_t* k0, const uint32_t* k1,
                                          const uint32_t* r0, const uint32_t* r1, uint32_t gy, uint32_t fy,
                                          const uint8_t* still, uint32_t* idx, std::size_t w) {
  const __m256i vgy = _mm256_set1_epi32(static_cast<int>(gy)), vfy = _mm256_set1_epi32(static_cast<int>(fy));
  const __m256i magic = _mm256_set1_epi32(32897);
  const __m256i protect_above = _mm256_set1_epi32(static_cast<int>(kProtectedSample) - 1);
  const __m256i veto_below = _mm256_set1_epi32(kVetoBelow);
  const __m256i still_above = _mm256_set1_epi32(kVetoStill - 1);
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
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx + x), _mm256_andnot_si256(veto, a));
  }
  _mm256_zeroupper();
  return x;
}
#endif

// Per-thread rows of the pixel loop.
struct RowScratch {
  std::vector<float> contrast, weight;
  std::vector<uint8_t> still;
  std::vector<uint32_t> alpha;
};

}  // namespace

float matte_contrast(uint8_t alpha) { return contrast_table()[alpha]; }

float matte_temporal_blend(float v, float q, uint8_t r) { return blend(v, q, r); }

void Matte::reset() {
  still.clear();
  history.reset();
  prev_luma.reset();
}

void Matte::refine(std::span<uint8_t> alpha, uint32_t w, uint32_t h, std::optional<std::span<const uint8_t>> person,
                   std::span<const uint8_t> luma, uint32_t n, uint32_t c) {
  check_refine_contract(alpha.size(), w, h, person ? person->size() : 0, person.has_value(), luma.size(), n, c);
  const uint32_t k = w / n;
  const uint32_t V = n / 2;
  const uint32_t W = c / 2;
  const std::size_t half_count = std::size_t{V} * W;
  const std::size_t small_count = std::size_t{n} * c;
  const std::span<const uint8_t> alpha_read(alpha.data(), std::size_t{w} * h);

  // Person guidance on the half grid.
  std::optional<std::vector<uint8_t>> rescue;
  std::optional<std::vector<uint8_t>> keep;
  if (person) {
    const std::vector<uint8_t> P = pool_downscale(person->first(small_count), n, c, 2, true);
    const std::vector<uint8_t> A = pool_downscale(alpha_read, w, h, 2 * k, true);
    std::vector<uint8_t> subject(half_count);
    for (std::size_t i = 0; i < half_count; ++i) subject[i] = A[i] > kNearAlpha ? 255 : 0;
    const std::vector<uint8_t> near = morph_filter(subject, V, W, 6, true);
    std::vector<uint8_t> sure(half_count);
    for (std::size_t i = 0; i < half_count; ++i) sure[i] = (P[i] >= kSurePerson && near[i] != 0) ? 255 : 0;
    rescue = morph_filter(sure, V, W, 3, false);
    keep = box_blur(morph_filter(threshold_mask(P, kKeepPerson), V, W, 3, true), V, W, 2);
  }

  // Motion on the half grid.
  std::vector<uint8_t> L = pool_downscale(luma.first(small_count), n, c, 2, false);
  std::vector<uint8_t> m(half_count, 255);
  if (prev_luma && prev_luma->size() == L.size()) {
    for (std::size_t i = 0; i < half_count; ++i) {
      m[i] = static_cast<uint8_t>(std::abs(int{L[i]} - int{(*prev_luma)[i]}));
    }
  }
  prev_luma = std::move(L);
  const std::vector<uint8_t> motion = box_blur(morph_filter(m, V, W, 1, true), V, W, 1);

  // Stillness on the small grid, where each half-grid motion value covers 2 × 2 pixels.
  if (still.size() != small_count) still.assign(small_count, 0);
  for (std::size_t y = 0; y < c; ++y) {
    const uint8_t* mrow = motion.data() + (y / 2) * V;
    uint8_t* srow = still.data() + y * n;
    for (std::size_t x = 0; x < n; ++x) {
      srow[x] = mrow[x / 2] > kStillMotion ? 0 : static_cast<uint8_t>(std::min(srow[x] + 1, 255));
    }
  }

  const bool with_history = history && history->size() == std::size_t{w} * h;
  std::vector<float> next = with_history ? std::move(*history) : std::vector<float>(std::size_t{w} * h);
  history.reset();

  const std::vector<Tap> columns = half_grid_taps(w, k, V);
  const std::vector<Tap> rows = half_grid_taps(h, k, W);
  // Kept by the calling thread from frame to frame.
  // (The pixel loop below runs on other threads: it reaches them through these references.)
  thread_local std::vector<uint32_t> kept_keep_rows, kept_rescue_rows;
  std::vector<uint32_t>& keep_rows = kept_keep_rows;
  std::vector<uint32_t>& rescue_rows = kept_rescue_rows;
  if (keep) interpolate_rows(*keep, V, W, columns, keep_rows);
  if (rescue) interpolate_rows(*rescue, V, W, columns, rescue_rows);
  std::vector<uint32_t> small_column(w), half_column(w);
  for (uint32_t x = 0; x < w; ++x) {
    small_column[x] = x / k;
    half_column[x] = x / (2 * k);
  }
  const std::array<float, 256>& contrast = contrast_table();
  const std::array<float, 256>& weights = motion_weights();

  pool::parallel_for_ranges(h, [&](std::size_t y_begin, std::size_t y_end) {
    // Kept by each thread from frame to frame.
    thread_local RowScratch scratch;
    scratch.contrast.resize(w);
    scratch.weight.resize(w);
    scratch.still.resize(w);
    scratch.alpha.resize(w);
    float* cv = scratch.contrast.data();
    float* uw = scratch.weight.data();
    uint8_t* stillx = scratch.still.data();
    uint32_t* confined = scratch.alpha.data();
    std::size_t weight_row = SIZE_MAX, still_of = SIZE_MAX;
    for (std::size_t y = y_begin; y < y_end; ++y) {
      const Tap& ty = rows[y];
      const uint32_t fy = ty.frac;
      const uint32_t gy = 256 - fy;
      const uint32_t* k0 = keep ? keep_rows.data() + std::size_t{ty.i0} * w : nullptr;
      const uint32_t* k1 = keep ? keep_rows.data() + std::size_t{ty.i1} * w : nullptr;
      const uint32_t* r0 = rescue ? rescue_rows.data() + std::size_t{ty.i0} * w : nullptr;
      const uint32_t* r1 = rescue ? rescue_rows.data() + std::size_t{ty.i1} * w : nullptr;
      const uint8_t* still_row = still.data() + (y / k) * n;
      uint8_t* a_row = alpha.data() + y * w;
      float* h_row = next.data() + y * w;
      // The motion weights change every 2k rows only.
      if (with_history && y / (2 * k) != weight_row) {
        weight_row = y / (2 * k);
        const uint8_t* motion_row = motion.data() + weight_row * V;
        for (std::size_t x = 0; x < w; ++x) uw[x] = weights[motion_row[half_column[x]]];
      }
      // The stillness counters change every k rows only.
      if (y / k != still_of) {
        still_of = y / k;
        for (std::size_t x = 0; x < w; ++x) stillx[x] = still_row[small_column[x]];
      }
      // First the confined alpha of the whole row (integers only) and its contrast value,
      // then the float part.
      std::size_t first = 0;
#if QUORREL_MATTE_AVX2
      if (have_avx2()) {
        first = confine_row_avx2(a_row, k0, k1, r0, r1, gy, fy, stillx, confined, w);
        for (std::size_t x = 0; x < first; ++x) cv[x] = contrast[confined[x]];
      }
#endif
      for (std::size_t x = first; x < w; ++x) {
        uint32_t a = a_row[x];
        bool is_protected = false;
        if (k0) {
          const uint32_t s = k0[x] * gy + k1[x] * fy;
          a = (s >> 16) * a / 255;
          is_protected = s >= kProtectedSample;
        }
        if (r0) a = std::max(a, (r0[x] * gy + r1[x] * fy) >> 16);
        if (!is_protected && a < kVetoBelow && still_row[small_column[x]] >= kVetoStill) a = 0;
        cv[x] = contrast[a];
      }
      std::size_t x = 0;
#if QUORREL_MATTE_AVX2
      if (have_avx2()) x = finish_row_avx2(cv, uw, weights[8], with_history, h_row, a_row, w);
#endif
      const uint8_t* motion_row = motion.data() + (y / (2 * k)) * V;
      for (; x < w; ++x) {
        float v = cv[x];
        if (with_history) v = blend(v, h_row[x], motion_row[half_column[x]]);
        h_row[x] = v;
        a_row[x] = round_to_byte(v);
      }
    }
  });
  history = std::move(next);
}

}  // namespace quorrel
