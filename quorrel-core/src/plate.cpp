#include "quorrel/core/plate.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "cpu_features.hpp"
#include "kernel_math.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/worker_pool.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_PLATE_AVX2 1
#define QUORREL_AVX2 __attribute__((target("avx2")))
#else
#define QUORREL_PLATE_AVX2 0
#endif
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quorrel {
namespace {

constexpr float kConfident = 0.6f;
constexpr float kUnlearned = 0.01f;
constexpr float kFollow = 0.04f;
constexpr float kWeightStep = 0.03f;
constexpr int kMatchZeroAt = 84;
constexpr int kDifferFrom = 85;
constexpr uint8_t kStrongAlpha = 200;
constexpr uint8_t kPersonAbsent = 64;
constexpr uint8_t kPersonPresent = 200;
constexpr uint8_t kPersonLow = 159;
constexpr uint8_t kPersonLowFrames = 44;
constexpr uint8_t kBackgroundAlpha = 5;
constexpr uint32_t kSceneMinConfident = 500;
constexpr uint32_t kSceneFrames = 2;

// The caller's full grid must be the same whole multiple of the small frame on both axes.
void require_whole_multiple(uint32_t w, uint32_t h, uint32_t n, uint32_t c, const char* who) {
  if (w == 0 || w % n != 0 || h != (w / n) * uint64_t{c}) {
    throw std::invalid_argument(std::string(who) + ": full size is not a whole multiple of the small frame");
  }
}

#if QUORREL_PLATE_AVX2
QUORREL_AVX2 inline __m256i load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// One row of apply(), sixteen pixels a step in 16-bit lanes, from the row's match values
// (m), person values (o, null: no person mask) and differ values (d), each spread to one a
// pixel. Both outcomes are computed and the one the plain loop takes is kept; a (255 - m)
// stays below 2^16 and x / 255 is exact as a high-half multiply. Answers how far it got.
QUORREL_AVX2 std::size_t apply_row_avx2(uint8_t* a_row, const uint8_t* m_row, const uint8_t* o_row,
                                        const uint8_t* d_row, bool strong, std::size_t w) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i c255 = _mm256_set1_epi16(255);
  const __m256i strong_alpha = _mm256_set1_epi16(kStrongAlpha);
  const __m256i absent = _mm256_set1_epi16(kPersonAbsent);
  const __m256i present = _mm256_set1_epi16(kPersonPresent);
  const __m256i magic = _mm256_set1_epi16(-32639);  // 32897
  const __m256i all = _mm256_set1_epi16(-1);
  std::size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i a = load16(a_row + x);
    const __m256i m = load16(m_row + x);
    const __m256i weak = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_mullo_epi16(a, _mm256_sub_epi16(c255, m)), magic), 7);
    const __m256i below_strong = _mm256_cmpgt_epi16(strong_alpha, a);
    const __m256i may_weaken = strong ? all : below_strong;
    __m256i weaken = _mm256_and_si256(_mm256_andnot_si256(_mm256_cmpeq_epi16(m, zero), all), may_weaken);
    __m256i result;
    if (o_row) {
      const __m256i o = load16(o_row + x);
      const __m256i d = load16(d_row + x);
      weaken = _mm256_and_si256(weaken, _mm256_cmpgt_epi16(absent, o));
      const __m256i raise = _mm256_andnot_si256(
          weaken, _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi16(o, present), below_strong),
                                   _mm256_cmpeq_epi16(d, c255)));
      result = _mm256_blendv_epi8(_mm256_blendv_epi8(a, o, raise), weak, weaken);
    } else {
      result = _mm256_blendv_epi8(a, weak, weaken);
    }
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(result, result), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a_row + x), _mm256_castsi256_si128(bytes));
  }
  _mm256_zeroupper();
  return x;
}

// (84 − d) × 255 ÷ 57 for d in −1..85 as a multiply and shift of n = max(84 − d, 0).
constexpr int32_t kMatchMultiplier = 293188;
constexpr int kMatchShift = 16;
constexpr bool match_by_multiply_exact() {
  for (int32_t n = 0; n <= 85; ++n) {
    if (((n * kMatchMultiplier) >> kMatchShift) != n * 255 / 57) return false;
  }
  return true;
}
static_assert(match_by_multiply_exact());

// Three vectors of eight interleaved red, green, blue values to one vector a channel, and
// back. Lanes {0, 3, 6}, {1, 4, 7} and {2, 5} of each input hold one channel each, in an
// order that a single permutation per channel puts right.
QUORREL_AVX2 inline void split_rgb(const float* p, __m256& r, __m256& g, __m256& b) {
  const __m256 a0 = _mm256_loadu_ps(p), a1 = _mm256_loadu_ps(p + 8), a2 = _mm256_loadu_ps(p + 16);
  r = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a0, a1, 0x92), a2, 0x24),
                               _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
  g = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a0, a1, 0x24), a2, 0x49),
                               _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
  b = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a0, a1, 0x49), a2, 0x92),
                               _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
}

QUORREL_AVX2 inline void join_rgb(__m256 r, __m256 g, __m256 b, float* p) {
  r = _mm256_permutevar8x32_ps(r, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
  g = _mm256_permutevar8x32_ps(g, _mm256_setr_epi32(5, 0, 3, 6, 1, 4, 7, 2));
  b = _mm256_permutevar8x32_ps(b, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
  _mm256_storeu_ps(p, _mm256_blend_ps(_mm256_blend_ps(r, g, 0x92), b, 0x24));
  _mm256_storeu_ps(p + 8, _mm256_blend_ps(_mm256_blend_ps(r, g, 0x24), b, 0x49));
  _mm256_storeu_ps(p + 16, _mm256_blend_ps(_mm256_blend_ps(r, g, 0x49), b, 0x92));
}

// The 2 × 2 sums of one channel (at bit `shift` of each pixel) of eight entries, exact in
// 32-bit lanes, times ¼. The pairwise sums come out with the middle quarters swapped.
QUORREL_AVX2 inline __m256 quarter_sums(__m256i t0, __m256i t1, __m256i b0, __m256i b1, int shift) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m128i by = _mm_cvtsi32_si128(shift);
  const __m256i v0 = _mm256_add_epi32(_mm256_and_si256(_mm256_srl_epi32(t0, by), byte),
                                      _mm256_and_si256(_mm256_srl_epi32(b0, by), byte));
  const __m256i v1 = _mm256_add_epi32(_mm256_and_si256(_mm256_srl_epi32(t1, by), byte),
                                      _mm256_and_si256(_mm256_srl_epi32(b1, by), byte));
  const __m256i sums = _mm256_permute4x64_epi64(_mm256_hadd_epi32(v0, v1), 0xD8);
  return _mm256_mul_ps(_mm256_cvtepi32_ps(sums), _mm256_set1_ps(0.25f));
}

// One half-grid row of load_frame(), eight entries a step, each float made by the same
// operations in the same order as the plain loop. Answers how far it got.
QUORREL_AVX2 std::size_t load_row_avx2(const uint8_t* top, const uint8_t* bottom, float* cur, const float* pl,
                                       float* diff, const float* weight, uint8_t* match, uint8_t* differ,
                                       std::size_t V) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN));
  const __m256 confident = _mm256_set1_ps(kConfident);
  std::size_t x = 0;
  for (; x + 8 <= V; x += 8) {
    const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 8 * x));
    const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 8 * x + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 8 * x));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 8 * x + 32));
    const __m256 cr = quarter_sums(t0, t1, b0, b1, 0), cg = quarter_sums(t0, t1, b0, b1, 8),
                 cb = quarter_sums(t0, t1, b0, b1, 16);
    __m256 pr, pg, pb;
    split_rgb(pl + 3 * x, pr, pg, pb);
    join_rgb(cr, cg, cb, cur + 3 * x);
    const __m256 hd = _mm256_add_ps(_mm256_add_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(cr, pr)),
                                                  _mm256_andnot_ps(sign, _mm256_sub_ps(cg, pg))),
                                    _mm256_andnot_ps(sign, _mm256_sub_ps(cb, pb)));
    const __m256 old = _mm256_loadu_ps(diff + x);
    const __m256 moved = _mm256_add_ps(old, _mm256_mul_ps(_mm256_sub_ps(hd, old), half));
    const __m256 avg = _mm256_blendv_ps(moved, hd, _mm256_cmp_ps(old, _mm256_setzero_ps(), _CMP_LT_OQ));
    _mm256_storeu_ps(diff + x, avg);
    // Clamped to −1..85 first (NaN to −1): below 0 and from 85 on the masks no longer change.
    const __m256i d = _mm256_cvttps_epi32(
        _mm256_min_ps(_mm256_max_ps(avg, _mm256_set1_ps(-1.0f)), _mm256_set1_ps(static_cast<float>(kDifferFrom))));
    const __m256i live = _mm256_castps_si256(_mm256_cmp_ps(_mm256_loadu_ps(weight + x), confident, _CMP_NLT_UQ));
    const __m256i n = _mm256_max_epi32(_mm256_sub_epi32(_mm256_set1_epi32(kMatchZeroAt), d), _mm256_setzero_si256());
    const __m256i m = _mm256_min_epi32(
        _mm256_srli_epi32(_mm256_mullo_epi32(n, _mm256_set1_epi32(kMatchMultiplier)), kMatchShift), byte);
    const __m256i m_live = _mm256_and_si256(m, live);
    const __m256i d_live = _mm256_and_si256(_mm256_cmpgt_epi32(d, _mm256_set1_epi32(kDifferFrom - 1)),
                                            _mm256_and_si256(live, byte));
    // Bytes: match 0..3, differ 0..3 in the low half, 4..7 of each in the high half.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(m_live, d_live), _mm256_setzero_si256());
    const __m128i both = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(match + x), both);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(differ + x), _mm_srli_si128(both, 8));
  }
  _mm256_zeroupper();
  return x;
}

// The entries' learning of learn(), eight a step: person_low (when P is given), then for
// background entries the plate colours (interleaved, so each entry's mask is spread over
// its three lanes) and the weight, each float by the plain loop's operations. Adds the
// confident and changed background entries to the counts; answers how far it got.
QUORREL_AVX2 std::size_t learn_avx2(const uint8_t* A, const uint8_t* P, uint8_t* person_low, const uint8_t* differ,
                                    float* weight, float* plate, const float* cur, std::size_t entries,
                                    uint32_t& confident, uint32_t& changed) {
  const __m256 follow = _mm256_set1_ps(kFollow), unlearned = _mm256_set1_ps(kUnlearned);
  const __m256 confident_from = _mm256_set1_ps(kConfident), step = _mm256_set1_ps(kWeightStep);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256i spread[3] = {_mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2), _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                             _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7)};
  std::size_t j = 0;
  for (; j + 8 <= entries; j += 8) {
    const __m256i a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(A + j)));
    __m256i background = _mm256_cmpgt_epi32(_mm256_set1_epi32(kBackgroundAlpha + 1), a);
    if (P) {
      const __m256i p = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(P + j)));
      const __m256i low = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(person_low + j)));
      const __m256i counted = _mm256_andnot_si256(_mm256_cmpgt_epi32(p, _mm256_set1_epi32(kPersonLow)),
                                                  _mm256_min_epi32(_mm256_add_epi32(low, _mm256_set1_epi32(1)),
                                                                   _mm256_set1_epi32(255)));
      const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(counted), _mm256_extracti128_si256(counted, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(person_low + j), _mm_packus_epi16(words, words));
      background = _mm256_or_si256(background, _mm256_cmpgt_epi32(counted, _mm256_set1_epi32(kPersonLowFrames)));
    }
    const int bits = _mm256_movemask_ps(_mm256_castsi256_ps(background));
    if (bits == 0) continue;
    const __m256 bg = _mm256_castsi256_ps(background);
    const __m256 w = _mm256_loadu_ps(weight + j);
    const int sure = _mm256_movemask_ps(_mm256_and_ps(bg, _mm256_cmp_ps(w, confident_from, _CMP_GE_OQ)));
    const __m256i d = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(differ + j)));
    const int differs = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(d, _mm256_set1_epi32(255))));
    confident += static_cast<uint32_t>(__builtin_popcount(sure));
    changed += static_cast<uint32_t>(__builtin_popcount(sure & differs));
    const __m256 copy = _mm256_cmp_ps(w, unlearned, _CMP_LT_OQ);
    for (int part = 0; part < 3; ++part) {
      float* pl = plate + 3 * j + 8 * part;
      const __m256 pv = _mm256_loadu_ps(pl);
      const __m256 cv = _mm256_loadu_ps(cur + 3 * j + 8 * part);
      const __m256 moved = _mm256_add_ps(pv, _mm256_mul_ps(_mm256_sub_ps(cv, pv), follow));
      const __m256 learned = _mm256_blendv_ps(moved, cv, _mm256_permutevar8x32_ps(copy, spread[part]));
      _mm256_storeu_ps(pl, _mm256_blendv_ps(pv, learned, _mm256_permutevar8x32_ps(bg, spread[part])));
    }
    // std::min(w + step, 1): the first operand of the instruction is kept on a tie or NaN.
    _mm256_storeu_ps(weight + j, _mm256_blendv_ps(w, _mm256_min_ps(one, _mm256_add_ps(w, step)), bg));
  }
  _mm256_zeroupper();
  return j;
}
#endif

// The bilinear k-fold enlargement that resize_luma makes: output i reads source i0 and
// i1 with weight frac ÷ 256 on i1, from (256 i + 128) ÷ k − 128 clamped to the source.
struct EnlargeTap {
  std::size_t i0, i1;
  uint32_t frac;
};

EnlargeTap enlarge_tap(std::size_t i, std::size_t src_len, uint32_t k) {
  const int64_t q = static_cast<int64_t>((uint64_t{i} * 256 + 128) / k) - 128;
  const uint64_t p = q < 0 ? 0 : static_cast<uint64_t>(q);
  const std::size_t i0 = std::min<std::size_t>(src_len - 1, p / 256);
  return {i0, std::min(src_len - 1, i0 + 1), static_cast<uint32_t>(p % 256)};
}

inline uint8_t enlarge_blend(uint32_t a, uint32_t b, uint32_t frac) {
  return static_cast<uint8_t>(static_cast<uint16_t>((256 - frac) * a + frac * b) >> 8);
}

// One source row of sw bytes enlarged k-fold along x into out (k · sw bytes). Inside the
// row output k i + h + j (h = k ÷ 2, j below k) blends pixels i and i + 1 with a weight that
// depends on j alone; for k = 2 and 4 eight source pixels go a step, the k phases in
// 16-bit lanes, interleaved back into bytes.
void enlarge_row(const uint8_t* s, std::size_t sw, uint32_t k, uint8_t* out) {
  const std::size_t h = k / 2;
  std::size_t i = 0;  // pairs done
#ifdef __SSE2__
  if ((k == 2 || k == 4) && sw > 1) {
    uint16_t f[4] = {};
    for (uint32_t j = 0; j < k; ++j) f[j] = static_cast<uint16_t>(enlarge_tap(h + j, sw, k).frac);
    const __m128i zero = _mm_setzero_si128();
    auto phase = [&](__m128i a, __m128i b, uint16_t fj) {
      return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(a, _mm_set1_epi16(static_cast<short>(256 - fj))),
                                          _mm_mullo_epi16(b, _mm_set1_epi16(static_cast<short>(fj)))),
                            8);
    };
    for (; i + 8 <= sw - 1; i += 8) {
      const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i)), zero);
      const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i + 1)), zero);
      uint8_t* d = out + h + k * i;
      const __m128i p01 = _mm_or_si128(phase(a, b, f[0]), _mm_slli_epi16(phase(a, b, f[1]), 8));
      if (k == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), p01);
      } else {
        const __m128i p23 = _mm_or_si128(phase(a, b, f[2]), _mm_slli_epi16(phase(a, b, f[3]), 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(p01, p23));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi16(p01, p23));
      }
    }
  }
#endif
  const std::size_t n = std::size_t{k} * sw;
  // Everything the steps above left: the left edge and the last pairs, tap by tap.
  auto plain = [&](std::size_t x0, std::size_t x1) {
    for (std::size_t x = x0; x < x1; ++x) {
      const EnlargeTap t = enlarge_tap(x, sw, k);
      out[x] = enlarge_blend(s[t.i0], s[t.i1], t.frac);
    }
  };
  plain(0, std::min(h, n));
  plain(std::min(h + std::size_t{k} * i, n), n);
}

// Two enlarged rows blended with weight frac ÷ 256 on b, sixteen bytes a step.
void blend_match_rows(const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t n, uint32_t frac) {
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const __m128i wa = _mm_set1_epi16(static_cast<short>(256 - frac)), wb = _mm_set1_epi16(static_cast<short>(frac));
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i lo = _mm_srli_epi16(
        _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(va, zero), wa), _mm_mullo_epi16(_mm_unpacklo_epi8(vb, zero), wb)),
        8);
    const __m128i hi = _mm_srli_epi16(
        _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(va, zero), wa), _mm_mullo_epi16(_mm_unpackhi_epi8(vb, zero), wb)),
        8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < n; ++i) out[i] = enlarge_blend(a[i], b[i], frac);
}

}  // namespace

CleanPlate::CleanPlate(uint32_t n, uint32_t c) {
  if (n < 2 || c < 2 || n % 2 != 0 || c % 2 != 0) {
    throw std::invalid_argument("CleanPlate: small size must be even and at least 2 × 2");
  }
  half_width = n / 2;
  half_height = c / 2;
  width = n;
  const std::size_t entries = std::size_t{half_width} * half_height;
  plate.assign(entries * 3, 0.0f);
  weight.assign(entries, 0.0f);
  current_colour.assign(entries * 3, 0.0f);
  diff_avg.assign(entries, -1.0f);
  person_low.assign(entries, 0);
  match_mask.assign(entries, 0);
  differ_mask.assign(entries, 0);
}

void CleanPlate::load_frame(std::span<const uint8_t> rgba) {
  const std::size_t V = half_width;
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (rgba.size() < row_bytes * 2 * half_height) {
    throw std::invalid_argument("CleanPlate::load_frame: frame smaller than the plate's size");
  }
  // Every entry depends only on its own 2 × 2 block, so each range of half-grid rows runs
  // the averaging, the difference and the masks together.
  pool::parallel_for_ranges(half_height, std::size_t{V} * half_height * 4, [&](std::size_t y0, std::size_t y1) {
#if QUORREL_PLATE_AVX2
    const bool wide = detail::use_avx2();
#endif
    for (std::size_t y = y0; y < y1; ++y) {
      const uint8_t* top = rgba.data() + 2 * y * row_bytes;
      const uint8_t* bottom = top + row_bytes;
      const std::size_t row = y * V;
      std::size_t x = 0;
#if QUORREL_PLATE_AVX2
      if (wide) {
        x = load_row_avx2(top, bottom, current_colour.data() + 3 * row, plate.data() + 3 * row,
                          diff_avg.data() + row, weight.data() + row, match_mask.data() + row,
                          differ_mask.data() + row, V);
      }
#endif
      for (; x < V; ++x) {
        const std::size_t j = row + x;
        const uint8_t* t = top + 8 * x;
        const uint8_t* b = bottom + 8 * x;
        float* cur = current_colour.data() + 3 * j;
        const float* pl = plate.data() + 3 * j;
        for (int ch = 0; ch < 3; ++ch) {
          const unsigned sum = unsigned{t[ch]} + t[4 + ch] + b[ch] + b[4 + ch];
          cur[ch] = static_cast<float>(sum) * 0.25f;
        }
        const float hd = std::fabs(cur[0] - pl[0]) + std::fabs(cur[1] - pl[1]) + std::fabs(cur[2] - pl[2]);
        diff_avg[j] = diff_avg[j] < 0.0f ? hd : diff_avg[j] + (hd - diff_avg[j]) * 0.5f;
        if (weight[j] < kConfident) {
          match_mask[j] = 0;
          differ_mask[j] = 0;
          continue;
        }
        const int64_t d = detail::saturate_i32(diff_avg[j]);
        match_mask[j] = static_cast<uint8_t>(std::clamp<int64_t>((kMatchZeroAt - d) * 255 / 57, 0, 255));
        differ_mask[j] = d >= kDifferFrom ? 255 : 0;
      }
    }
  });
}

void CleanPlate::apply(std::span<uint8_t> alpha, uint32_t w, std::optional<std::span<const uint8_t>> person,
                       bool strong) {
  const uint32_t V = half_width;
  const uint32_t H = half_height;
  if (w == 0 || w % width != 0) {
    throw std::invalid_argument("CleanPlate::apply: alpha width is not a whole multiple of the small frame");
  }
  const uint32_t k = w / width;
  const uint32_t e = w / V;
  const std::size_t rows = std::size_t{e} * H;
  if (alpha.size() < std::size_t{w} * rows) throw std::invalid_argument("CleanPlate::apply: alpha too short");
  if (person && person->size() < std::size_t{width} * 2 * H) {
    throw std::invalid_argument("CleanPlate::apply: person mask smaller than the small frame");
  }
  // The match mask at the full grid (e ≥ 2): its bilinear e-fold enlargement, made row by
  // row as the rows are used, from horizontally enlarged rows that each task makes itself.
  const auto apply_plain = [&](uint8_t* a_row, const uint8_t* m_row, const uint8_t* o_row, const uint8_t* d_row,
                               std::size_t begin) {
    if (!o_row) {
      for (std::size_t x = begin; x < w; ++x) {
        const unsigned m = m_row[x];
        const unsigned a = a_row[x];
        if (m != 0 && (a < kStrongAlpha || strong)) a_row[x] = static_cast<uint8_t>(a * (255 - m) / 255);
      }
      return;
    }
    for (std::size_t x = begin; x < w; ++x) {
      const unsigned m = m_row[x];
      const unsigned a = a_row[x];
      const uint8_t o = o_row[x];
      if (m != 0 && o < kPersonAbsent && (a < kStrongAlpha || strong)) {
        a_row[x] = static_cast<uint8_t>(a * (255 - m) / 255);
      } else if (o > kPersonPresent && a < kStrongAlpha && d_row[x] == 255) {
        a_row[x] = o;
      }
    }
  };
  alpha_max.resize(std::size_t{V} * H);
  // Whole half-grid rows (e full rows each) a task, so that each task also makes the
  // maxima of its finished blocks.
  pool::parallel_for_ranges(H, std::size_t{w} * rows, [&](std::size_t j_begin, std::size_t j_end) {
    const std::size_t y_begin = j_begin * e, y_end = j_end * e;
    // Row buffers kept by each thread from frame to frame: the enlarged match row, and the
    // person and differ values spread to one a pixel, remade when their row changes.
    thread_local std::vector<uint8_t> line, o_line, d_line, mid;
    line.resize(w);
    // Two horizontally enlarged match rows, and which half-grid rows they hold.
    mid.resize(2 * std::size_t{w});
    std::size_t mid_of[2] = {SIZE_MAX, SIZE_MAX};
    auto enlarged = [&](std::size_t i) -> const uint8_t* {
      for (int slot = 0; slot < 2; ++slot) {
        if (mid_of[slot] == i) return mid.data() + slot * std::size_t{w};
      }
      // Rows are asked for in rising order: the older row (the lower index) makes room.
      const int slot = mid_of[0] == SIZE_MAX || (mid_of[1] != SIZE_MAX && mid_of[0] < mid_of[1]) ? 0 : 1;
      mid_of[slot] = i;
      enlarge_row(match_mask.data() + i * V, V, e, mid.data() + slot * std::size_t{w});
      return mid.data() + slot * std::size_t{w};
    };
    if (person) {
      o_line.resize(w);
      d_line.resize(w);
    }
    std::size_t o_of = SIZE_MAX, d_of = SIZE_MAX;
#if QUORREL_PLATE_AVX2
    const bool wide = detail::use_avx2();
#endif
    for (std::size_t y = y_begin; y < y_end; ++y) {
      const EnlargeTap t = enlarge_tap(y, H, e);
      const uint8_t* m_row = enlarged(t.i0);
      if (t.frac != 0) {
        blend_match_rows(m_row, enlarged(t.i1), line.data(), w, t.frac);
        m_row = line.data();
      }
      const uint8_t* o_row = nullptr;
      const uint8_t* d_row = nullptr;
      if (person) {
        if (k == 1) {
          o_row = person->data() + y * width;
        } else {
          if (y / k != o_of) {
            o_of = y / k;
            detail::spread_row(person->data() + o_of * width, w, k, o_line.data());
          }
          o_row = o_line.data();
        }
        if (y / e != d_of) {
          d_of = y / e;
          detail::spread_row(differ_mask.data() + d_of * V, w, e, d_line.data());
        }
        d_row = d_line.data();
      }
      uint8_t* a_row = alpha.data() + y * w;
      std::size_t x = 0;
#if QUORREL_PLATE_AVX2
      if (wide) x = apply_row_avx2(a_row, m_row, o_row, d_row, strong, w);
#endif
      apply_plain(a_row, m_row, o_row, d_row, x);
    }
    pool_downscale_rows(alpha.data(), w, e, V, true, j_begin, j_end, alpha_max.data());
  });
}

void CleanPlate::learn(std::span<const uint8_t> alpha, uint32_t w, uint32_t h,
                       std::optional<std::span<const uint8_t>> person) {
  const uint32_t V = half_width;
  const uint32_t H = half_height;
  const uint32_t c = 2 * H;
  require_whole_multiple(w, h, width, c, "CleanPlate::learn");
  if (alpha.size() < std::size_t{w} * h) throw std::invalid_argument("CleanPlate::learn: alpha too short");
  if (person && person->size() < std::size_t{width} * c) {
    throw std::invalid_argument("CleanPlate::learn: person mask smaller than the small frame");
  }
  // The pooled alpha and person mask, in buffers kept by the calling thread.
  thread_local std::vector<uint8_t> kept_alpha, kept_person;
  const std::size_t entries = std::size_t{V} * H;
  kept_alpha.resize(entries);
  pool_downscale_into(alpha.data(), w, h, w / V, false, kept_alpha.data());
  std::optional<std::span<const uint8_t>> pooled_person;
  if (person) {
    kept_person.resize(entries);
    pool_downscale_into(person->data(), width, c, 2, true, kept_person.data());
    pooled_person = kept_person;
  }
  learn_pooled(kept_alpha, pooled_person);
}

void CleanPlate::learn_pooled(std::span<const uint8_t> alpha_half,
                              std::optional<std::span<const uint8_t>> person_half) {
  finish_learning(learn_rows(alpha_half, person_half, 0, half_height));
}

CleanPlate::LearnCounts CleanPlate::learn_rows(std::span<const uint8_t> alpha_half,
                                               std::optional<std::span<const uint8_t>> person_half,
                                               std::size_t row_begin, std::size_t row_end) {
  const std::size_t entries = std::size_t{half_width} * half_height;
  if (alpha_half.size() < entries || (person_half && person_half->size() < entries)) {
    throw std::invalid_argument("CleanPlate::learn: half-grid mask smaller than the plate");
  }
  if (row_begin > row_end || row_end > half_height) {
    throw std::invalid_argument("CleanPlate::learn_rows: rows outside the half grid");
  }
  const std::size_t first = row_begin * half_width;
  const std::size_t last = row_end * half_width;
  const uint8_t* A = alpha_half.data();
  const uint8_t* P = person_half ? person_half->data() : nullptr;
  LearnCounts counts;
  std::size_t j = first;
#if QUORREL_PLATE_AVX2
  if (detail::use_avx2()) {
    j += learn_avx2(A + first, P ? P + first : nullptr, person_low.data() + first, differ_mask.data() + first,
                    weight.data() + first, plate.data() + 3 * first, current_colour.data() + 3 * first, last - first,
                    counts.confident, counts.changed);
  }
#endif
  for (; j < last; ++j) {
    bool background = A[j] <= kBackgroundAlpha;
    if (P) {
      person_low[j] = P[j] > kPersonLow ? 0 : static_cast<uint8_t>(std::min(person_low[j] + 1, 255));
      background = background || person_low[j] > kPersonLowFrames;
    }
    if (!background) continue;
    if (weight[j] >= kConfident) {
      ++counts.confident;
      if (differ_mask[j] == 255) ++counts.changed;
    }
    float* pl = plate.data() + 3 * j;
    const float* cur = current_colour.data() + 3 * j;
    if (weight[j] < kUnlearned) {
      pl[0] = cur[0];
      pl[1] = cur[1];
      pl[2] = cur[2];
    } else {
      for (int ch = 0; ch < 3; ++ch) pl[ch] = pl[ch] + (cur[ch] - pl[ch]) * kFollow;
    }
    weight[j] = std::min(weight[j] + kWeightStep, 1.0f);
  }
  if (!P) std::fill(person_low.begin() + static_cast<std::ptrdiff_t>(first),
                    person_low.begin() + static_cast<std::ptrdiff_t>(last), uint8_t{0});
  return counts;
}

void CleanPlate::finish_learning(LearnCounts counts) {
  if (counts.confident > kSceneMinConfident && 2 * uint64_t{counts.changed} > counts.confident) {
    ++reset_streak;
    if (reset_streak > kSceneFrames) {
      std::fill(weight.begin(), weight.end(), 0.0f);
      std::fill(diff_avg.begin(), diff_avg.end(), -1.0f);
      reset_streak = 0;
    }
  } else {
    reset_streak = 0;
  }
}

}  // namespace quorrel
