#include "quorrel/core/compositor.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORREL_COMPOSITOR_SSE2 1
#else
#define QUORREL_COMPOSITOR_SSE2 0
#endif

#if QUORREL_COMPOSITOR_SSE2 && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_COMPOSITOR_AVX2 1
#define QUORREL_AVX2 __attribute__((target("avx2")))
#else
#define QUORREL_COMPOSITOR_AVX2 0
#endif

#include "cpu_features.hpp"
#include "quorrel/core/gaussian.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace quorrel {
namespace {

constexpr uint32_t kBlurTargetWidth = 160;
constexpr std::size_t kOverlayChunkPixels = 1024;  // 4096 bytes of RGBA

// Integer part of a non-negative float as u32, saturating; NaN gives 0.
uint32_t saturating_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

// Pixels [begin, width) of one output row: the pixel's own colours or the foreground
// colours (fg, may be null) over the background row by the matte. Full coverage keeps the
// pixel as it is, also when foreground colours exist; the fourth byte is never written.
void composite_plain(uint8_t* px, const uint8_t* matte, const uint8_t* fg, const uint8_t* bg, std::size_t begin,
                     std::size_t width) {
  px += 4 * begin;
  bg += 4 * begin;
  for (std::size_t x = begin; x < width; ++x, px += 4, bg += 4) {
    const uint32_t a = matte[x];
    if (a == 255) continue;
    if (a == 0) {
      px[0] = bg[0];
      px[1] = bg[1];
      px[2] = bg[2];
      continue;
    }
    const uint8_t* f = fg ? fg + 3 * x : px;
    const uint32_t ia = 255 - a;
    const uint32_t r = (f[0] * a + bg[0] * ia) / 255;
    const uint32_t g = (f[1] * a + bg[1] * ia) / 255;
    const uint32_t b = (f[2] * a + bg[2] * ia) / 255;
    px[0] = static_cast<uint8_t>(r);
    px[1] = static_cast<uint8_t>(g);
    px[2] = static_cast<uint8_t>(b);
  }
}

#if QUORREL_COMPOSITOR_AVX2
// Eight pixels a step, without branches: (f a + bg (255 - a)) / 255 is bg itself at a = 0
// and f at a = 255, where f is the pixel's own colour (taken also where foreground colours
// exist), so the plain loop's special cases need no special treatment. Every sum stays
// below 65536 and x / 255 is exact as a high-half multiply. Answers how far it got.
// With bg_b, the background is made here: (wa bg + wb bg_b) >> 8 per byte, the enlarged
// blurred background's vertical blend. Eight pixels of full coverage are left as they are
// without reading anything else.
QUORREL_AVX2 std::size_t composite_avx2(uint8_t* px, const uint8_t* matte, const uint8_t* fg, const uint8_t* bg,
                                        const uint8_t* bg_b, uint16_t wa, uint16_t wb, std::size_t width) {
  constexpr char Z = static_cast<char>(0x80);
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                          4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
  const __m256i rgb_to_rgbx = _mm256_setr_epi8(0, 1, 2, Z, 3, 4, 5, Z, 6, 7, 8, Z, 9, 10, 11, Z,
                                               0, 1, 2, Z, 3, 4, 5, Z, 6, 7, 8, Z, 9, 10, 11, Z);
  const __m256i fourth = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i all = _mm256_set1_epi8(-1);
  const __m256i c255 = _mm256_set1_epi16(255);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i magic = _mm256_set1_epi16(-32639);  // 32897: x / 255 = (x * 32897) >> 23
  const __m256i weight_a = _mm256_set1_epi16(static_cast<short>(wa));
  const __m256i weight_b = _mm256_set1_epi16(static_cast<short>(wb));
  std::size_t x = 0;
  // The foreground loads read four bytes past the eight pixels' 24.
  for (; x + 8 <= width && (!fg || 3 * x + 28 <= 3 * width); x += 8) {
    int64_t a8;
    std::memcpy(&a8, matte + x, 8);
    if (a8 == -1) continue;
    uint8_t* p = px + 4 * x;
    const __m256i own = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i back = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bg + 4 * x));
    if (bg_b) {
      const __m256i other = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bg_b + 4 * x));
      const auto mix = [&](__m256i va, __m256i vb) QUORREL_AVX2 {
        return _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(va, weight_a), _mm256_mullo_epi16(vb, weight_b)), 8);
      };
      back = _mm256_packus_epi16(mix(_mm256_unpacklo_epi8(back, zero), _mm256_unpacklo_epi8(other, zero)),
                                 mix(_mm256_unpackhi_epi8(back, zero), _mm256_unpackhi_epi8(other, zero)));
    }
    const __m256i a = _mm256_shuffle_epi8(_mm256_set1_epi64x(a8), spread);
    __m256i f = own;
    if (fg) {
      const uint8_t* q = fg + 3 * x;
      const __m256i raw = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 12)), 1);
      f = _mm256_blendv_epi8(_mm256_shuffle_epi8(raw, rgb_to_rgbx), own, _mm256_cmpeq_epi8(a, all));
    }
    auto half = [&](__m256i fv, __m256i bv, __m256i av) QUORREL_AVX2 {
      const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(fv, av),
                                           _mm256_mullo_epi16(bv, _mm256_sub_epi16(c255, av)));
      return _mm256_srli_epi16(_mm256_mulhi_epu16(sum, magic), 7);
    };
    const __m256i lo = half(_mm256_unpacklo_epi8(f, zero), _mm256_unpacklo_epi8(back, zero),
                            _mm256_unpacklo_epi8(a, zero));
    const __m256i hi = half(_mm256_unpackhi_epi8(f, zero), _mm256_unpackhi_epi8(back, zero),
                            _mm256_unpackhi_epi8(a, zero));
    const __m256i mixed = _mm256_blendv_epi8(_mm256_packus_epi16(lo, hi), own, fourth);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), mixed);
  }
  _mm256_zeroupper();
  return x;
}
#endif

void composite_row(uint8_t* px, const uint8_t* matte, const uint8_t* fg, const uint8_t* bg, std::size_t width) {
  std::size_t x = 0;
#if QUORREL_COMPOSITOR_AVX2
  if (detail::use_avx2()) x = composite_avx2(px, matte, fg, bg, nullptr, 0, 0, width);
#endif
  composite_plain(px, matte, fg, bg, x, width);
}

// One row over the background row (256 - f) a + f b, shifted down by 8 per byte (256 * 255
// still fits 16 bits).
void composite_blended_row(uint8_t* px, const uint8_t* matte, const uint8_t* fg, const uint8_t* a, const uint8_t* b,
                           uint16_t f, std::size_t width) {
  const uint16_t wa = static_cast<uint16_t>(256 - f), wb = f;
  std::size_t x = 0;
#if QUORREL_COMPOSITOR_AVX2
  if (detail::use_avx2()) x = composite_avx2(px, matte, fg, a, b, wa, wb, width);
#endif
  while (x < width) {
    constexpr std::size_t kPiece = 16;
    uint8_t back[4 * kPiece];
    const std::size_t n = std::min(kPiece, width - x);
    for (std::size_t i = 0; i < 4 * n; ++i) {
      back[i] = static_cast<uint8_t>(static_cast<uint16_t>(wa * a[4 * x + i] + wb * b[4 * x + i]) >> 8);
    }
    composite_plain(px + 4 * x, matte + x, fg ? fg + 3 * x : nullptr, back, 0, n);
    x += n;
  }
}

#if QUORREL_COMPOSITOR_SSE2
// x / 255 for every 16-bit x.
inline __m128i div255_u16(__m128i x) { return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(-32639)), 7); }
#endif

// Red tint of the mask view for pixels [begin, end): t = ((255 - a) * 140 + 127) / 255 of
// pure red mixed in, the subject (a = 255) untouched, the fourth byte kept.
void tint_pixels(uint8_t* rgba, const uint8_t* alpha, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
#if QUORREL_COMPOSITOR_SSE2
  // Four pixels a step in 16-bit lanes; every intermediate stays below 65536. The fourth
  // channel goes through as (A * 255 + 127) / 255 = A.
  const __m128i zero = _mm_setzero_si128();
  const __m128i c255 = _mm_set1_epi16(255), c140 = _mm_set1_epi16(140), c127 = _mm_set1_epi16(127);
  const __m128i fourth = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
  const __m128i red = _mm_set_epi16(0, 0, 0, -1, 0, 0, 0, -1);
  for (; i + 4 <= end; i += 4) {
    uint32_t a4;
    std::memcpy(&a4, alpha + i, 4);
    const __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(a4)), zero);
    const __m128i t = div255_u16(_mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(c255, a), c140), c127));
    const __m128i keep = _mm_unpacklo_epi16(_mm_sub_epi16(c255, t), _mm_sub_epi16(c255, t));
    const __m128i tt = _mm_unpacklo_epi16(t, t);
    const auto lanes = [&](__m128i k, __m128i tv, __m128i v) {
      k = _mm_or_si128(_mm_andnot_si128(fourth, k), _mm_and_si128(fourth, c255));
      const __m128i add = _mm_add_epi16(_mm_and_si128(red, _mm_mullo_epi16(tv, c255)), c127);
      return div255_u16(_mm_add_epi16(_mm_mullo_epi16(v, k), add));
    };
    uint8_t* p = rgba + i * 4;
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lo = lanes(_mm_unpacklo_epi32(keep, keep), _mm_unpacklo_epi32(tt, tt), _mm_unpacklo_epi8(px, zero));
    const __m128i hi = lanes(_mm_unpackhi_epi32(keep, keep), _mm_unpackhi_epi32(tt, tt), _mm_unpackhi_epi8(px, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < end; ++i) {
    const uint32_t t = ((255 - alpha[i]) * 140u + 127) / 255;
    const uint32_t keep = 255 - t;
    uint8_t* p = rgba + i * 4;
    p[0] = static_cast<uint8_t>((p[0] * keep + 255 * t + 127) / 255);
    p[1] = static_cast<uint8_t>((p[1] * keep + 127) / 255);
    p[2] = static_cast<uint8_t>((p[2] * keep + 127) / 255);
  }
}

// The blurred background of a frame whose sides the blur factor f (at least 2) divides,
// made row by row where it is used: exactly resize_rgba_bytes (shrink by f), then
// gaussian_blur_rgba, then resize_rgba_bytes (enlarge by f), without any of the three
// pictures in memory but the horizontal pass of the blur (a few hundred kilobytes).
//
// The shrink and the blur's horizontal pass run in one parallel pass when made; the
// vertical pass, both enlargement passes and the compositing share the compositing pass.
class BlurredRows {
 public:
  BlurredRows(std::span<const uint8_t> rgba, uint32_t w, uint32_t h, uint32_t f, float sigma)
      : w_(w), h_(h), f_(f), sw_(w / f), sh_(h / f), gauss_(sigma, w / f, h / f), t_(&taps_for(w, h, f)) {
    shrink_and_blur_rows(rgba);
  }

  // Per-thread state of one run of consecutive output rows: the two enlarged source rows
  // the current output row blends, and the blurred source row between the passes.
  struct Cursor {
    std::vector<uint8_t>* rows[2];
    std::size_t index[2] = {kNone, kNone};
    std::vector<uint8_t>* small;
  };
  static constexpr std::size_t kNone = ~std::size_t{0};

  static Cursor cursor() {
    thread_local std::vector<uint8_t> a, b, small;
    return Cursor{{&a, &b}, {kNone, kNone}, &small};
  }

  // Output row y is (256 - f) a + f b, shifted down by 8, of two enlarged source rows.
  struct RowPair {
    const uint8_t* a;
    const uint8_t* b;
    uint16_t f;
  };
  RowPair row(std::size_t y, Cursor& c) const {
    const Tap& t = t_->rows[y];
    const uint8_t* a = enlarged(t.i0, t.i1, c);
    const uint8_t* b = enlarged(t.i1, t.i0, c);
    return {a, b, t.f};
  }

 private:
  struct Tap {
    uint32_t i0;
    uint32_t i1;
    uint16_t f;  // weight of i1, out of 256
  };

  // The taps of a whole-number enlargement from src_len to src_len * f, as the scaler has
  // them: position x reads (256 x + 128) / f - 128 in 1/256 source pixels, clamped.
  static std::vector<Tap> enlarge_taps(uint32_t src_len, uint32_t f) {
    std::vector<Tap> taps(std::size_t{src_len} * f);
    for (uint32_t x = 0; x < taps.size(); ++x) {
      const int64_t q = static_cast<int64_t>((uint64_t{x} * 256 + 128) / f) - 128;
      const uint64_t p = q < 0 ? 0 : static_cast<uint64_t>(q);
      const uint32_t i0 = static_cast<uint32_t>(std::min<uint64_t>(src_len - 1, p / 256));
      taps[x] = Tap{i0, std::min(src_len - 1, i0 + 1), static_cast<uint16_t>(p % 256)};
    }
    return taps;
  }

  // Where output pixel x = run_begin + f i + j (j < f) blends source pixels i and i + 1
  // with the j-th weight of a pattern that repeats every f pixels; empty unless f divides 8.
  struct Taps {
    uint32_t w = 0, h = 0, f = 0;
    std::vector<Tap> rows;
    std::vector<int32_t> col0, col1;
    std::vector<uint16_t> wa, wb;
    std::size_t run_begin = 0, run_end = 0;
  };

  // The taps of the calling thread's last size, made again when the size changes.
  static const Taps& taps_for(uint32_t w, uint32_t h, uint32_t f) {
    thread_local Taps taps;
    if (taps.w != w || taps.h != h || taps.f != f) {
      taps = Taps{};
      make_taps(taps, w, h, f);
    }
    return taps;
  }

  static void make_taps(Taps& t, uint32_t w, uint32_t h, uint32_t f) {
    t.rows = enlarge_taps(h / f, f);
    const std::vector<Tap> columns = enlarge_taps(w / f, f);
    t.col0.resize(columns.size());
    t.col1.resize(columns.size());
    t.wa.resize(columns.size() * 4);
    t.wb.resize(columns.size() * 4);
    for (std::size_t x = 0; x < columns.size(); ++x) {
      t.col0[x] = static_cast<int32_t>(columns[x].i0);
      t.col1[x] = static_cast<int32_t>(columns[x].i1);
      for (std::size_t c = 0; c < 4; ++c) {
        t.wa[x * 4 + c] = static_cast<uint16_t>(256 - columns[x].f);
        t.wb[x * 4 + c] = columns[x].f;
      }
    }
    find_run(t, columns, w / f, f);
    t.w = w;
    t.h = h;
    t.f = f;
  }

  // The run is checked against the taps, so the kernel that relies on it cannot differ.
  static void find_run(Taps& t, const std::vector<Tap>& columns, uint32_t sw, uint32_t f) {
    if (8 % f != 0 || sw < 2) return;
    // The pixels left of the run repeat the first source pixel (weight 0).
    std::size_t begin = 0;
    while (begin < columns.size() && columns[begin].i0 == 0 && columns[begin].f == 0) ++begin;
    const std::size_t end = begin + std::size_t{f} * (sw - 1);
    if (end > columns.size()) return;
    for (std::size_t x = begin; x < end; ++x) {
      const Tap& c = columns[x];
      const std::size_t i = (x - begin) / f;
      if (c.i0 != i || c.i1 != i + 1 || c.f != columns[begin + (x - begin) % f].f) return;
    }
    t.run_begin = begin;
    t.run_end = end;
  }

  // Source row i enlarged, from the cursor or made into the slot that does not hold
  // `keep`, the other row of the same output row.
  const uint8_t* enlarged(std::size_t i, std::size_t keep, Cursor& c) const {
    for (int s = 0; s < 2; ++s) {
      if (c.index[s] == i) return c.rows[s]->data();
    }
    const int slot = c.index[0] == keep ? 1 : 0;
    std::vector<uint8_t>& dst = *c.rows[slot];
    dst.resize(std::size_t{w_} * 4);
    c.small->resize((std::size_t{sw_} + kRunPad) * 4);  // the run kernel reads past the row
    gauss_.vertical(blurred_->data(), i, c.small->data());
    enlarge_row(c.small->data(), dst.data());
    c.index[slot] = i;
    return dst.data();
  }

  void enlarge_row(const uint8_t* s, uint8_t* o) const;
  void shrink_and_blur_rows(std::span<const uint8_t> rgba);
  void shrink_row(const uint8_t* src, std::size_t sy, uint16_t* sums, uint8_t* out) const;

  uint32_t w_, h_, f_, sw_, sh_;
  detail::GaussianRows gauss_;
  std::vector<float>* blurred_ = &kept_blurred();  // the horizontal pass, sw * 4 floats a row
  const Taps* t_;
  static constexpr std::size_t kRunPad = 8;

  static std::vector<float>& kept_blurred() {
    thread_local std::vector<float> rows;  // kept by the calling thread from frame to frame
    return rows;
  }
};

#if QUORREL_COMPOSITOR_AVX2
// Column sums of f rows of n bytes (n a multiple of 16 handled; answers how far it got).
QUORREL_AVX2 std::size_t column_sums_avx2(const uint8_t* src, std::size_t stride, uint32_t f, uint16_t* sums,
                                          std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i acc = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    for (uint32_t r = 1; r < f; ++r) {
      acc = _mm256_add_epi16(
          acc, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * stride + i))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), acc);
  }
  _mm256_zeroupper();
  return i;
}

// Eight output pixels from their two source pixels each (va, vb: pixels 0-3 in the lanes'
// low halves, 4-7 in the high ones), blended by their 8-bit weights.
QUORREL_AVX2 inline void blend_eight(__m256i va, __m256i vb, const uint16_t* wa, const uint16_t* wb, uint8_t* o) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wa0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wa));
  const __m256i wa1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wa + 16));
  const __m256i wb0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wb));
  const __m256i wb1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wb + 16));
  const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(va, zero), wa0),
                                                        _mm256_mullo_epi16(_mm256_unpacklo_epi8(vb, zero), wb0)),
                                       8);
  const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(va, zero), wa1),
                                                        _mm256_mullo_epi16(_mm256_unpackhi_epi8(vb, zero), wb1)),
                                       8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8));
}

// Output pixels [begin, end) of a run (see BlurredRows) eight at a time: their source
// pixels picked out of eight loaded ones, no gathers. Reads up to eight pixels past the
// run's last source pixel. Answers how far it got.
QUORREL_AVX2 std::size_t enlarge_run_avx2(const uint8_t* s, uint8_t* o, const uint16_t* wa, const uint16_t* wb,
                                          std::size_t begin, std::size_t end, uint32_t f) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i pick_a = _mm256_srlv_epi32(lane, _mm256_set1_epi32(std::countr_zero(f)));  // lane / f
  const __m256i pick_b = _mm256_add_epi32(pick_a, _mm256_set1_epi32(1));
  std::size_t x = begin;
  for (; x + 8 <= end; x += 8) {
    const std::size_t i = (x - begin) / f;
    const __m256i src = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
    const __m256i va = _mm256_permute4x64_epi64(_mm256_permutevar8x32_epi32(src, pick_a), 0xD8);
    const __m256i vb = _mm256_permute4x64_epi64(_mm256_permutevar8x32_epi32(src, pick_b), 0xD8);
    blend_eight(va, vb, wa + 4 * x, wb + 4 * x, o + 4 * x);
  }
  _mm256_zeroupper();
  return x;
}

// Eight output pixels a step: their two source pixels gathered, blended by their weights.
QUORREL_AVX2 std::size_t enlarge_avx2(const uint8_t* s, uint8_t* o, const int32_t* col0, const int32_t* col1,
                                      const uint16_t* wa, const uint16_t* wb, std::size_t w) {
  std::size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    const int* base = reinterpret_cast<const int*>(s);
    const __m256i pa = _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col0 + x)), 4);
    const __m256i pb = _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col1 + x)), 4);
    // Pixels 0-3 to the low unpack, 4-7 to the high one.
    const __m256i va = _mm256_permute4x64_epi64(pa, 0xD8), vb = _mm256_permute4x64_epi64(pb, 0xD8);
    blend_eight(va, vb, wa + 4 * x, wb + 4 * x, o + 4 * x);
  }
  _mm256_zeroupper();
  return x;
}

#endif

// Output pixel x blends source pixels col0[x] and col1[x]: (wa a + wb b) >> 8 per byte.
void BlurredRows::enlarge_row(const uint8_t* s, uint8_t* o) const {
  const auto plain = [&](std::size_t x) {
    const uint8_t* pa = s + 4 * static_cast<std::size_t>(t_->col0[x]);
    const uint8_t* pb = s + 4 * static_cast<std::size_t>(t_->col1[x]);
    for (std::size_t c = 0; c < 4; ++c) {
      o[4 * x + c] = static_cast<uint8_t>((t_->wa[4 * x + c] * pa[c] + t_->wb[4 * x + c] * pb[c]) >> 8);
    }
  };
  std::size_t x = 0;
#if QUORREL_COMPOSITOR_AVX2
  if (detail::use_avx2()) {
    if (t_->run_end > t_->run_begin) {
      for (; x < t_->run_begin; ++x) plain(x);
      x = enlarge_run_avx2(s, o, t_->wa.data(), t_->wb.data(), t_->run_begin, t_->run_end, f_);
    }
    x += enlarge_avx2(s, o + 4 * x, t_->col0.data() + x, t_->col1.data() + x, t_->wa.data() + 4 * x,
                      t_->wb.data() + 4 * x, w_ - x);
  }
#endif
  for (; x < w_; ++x) plain(x);
}

// Source row sy of the shrunk picture: each byte the sum of its f x f block divided by
// f * f (rounded down; a shift for powers of two), as the scaler's whole-number shrink.
void BlurredRows::shrink_row(const uint8_t* src, std::size_t sy, uint16_t* sums, uint8_t* out) const {
  const std::size_t stride = std::size_t{w_} * 4;
  const uint8_t* first = src + sy * f_ * stride;
  std::size_t i = 0;
#if QUORREL_COMPOSITOR_AVX2
  if (detail::use_avx2()) i = column_sums_avx2(first, stride, f_, sums, stride);
#endif
  for (; i < stride; ++i) {
    uint16_t sum = 0;
    for (uint32_t r = 0; r < f_; ++r) sum = static_cast<uint16_t>(sum + first[r * stride + i]);
    sums[i] = sum;
  }
  const uint32_t area = f_ * f_;
  const bool pow2 = (area & (area - 1)) == 0;
  const unsigned shift = static_cast<unsigned>(std::countr_zero(area));
  for (std::size_t x = 0; x < sw_; ++x) {
    // The four channels' sums side by side in 16-bit lanes: f * f * 255 fits a lane.
    uint64_t lanes = 0;
    for (uint32_t j = 0; j < f_; ++j) {
      uint64_t px;
      std::memcpy(&px, sums + (x * f_ + j) * 4, 8);
      lanes += px;
    }
    for (unsigned c = 0; c < 4; ++c) {
      const uint32_t sum = static_cast<uint32_t>(lanes >> (16 * c)) & 0xFFFFu;
      out[x * 4 + c] = static_cast<uint8_t>(pow2 ? sum >> shift : sum / area);
    }
  }
}

void BlurredRows::shrink_and_blur_rows(std::span<const uint8_t> rgba) {
  const std::size_t small_stride = std::size_t{sw_} * 4;
  blurred_->resize(small_stride * sh_);
  pool::parallel_for_ranges(sh_, std::size_t{w_} * h_, [&](std::size_t begin, std::size_t end) {
    thread_local std::vector<uint16_t> sums;
    thread_local std::vector<uint8_t> small;
    sums.resize(std::size_t{w_} * 4);
    small.resize(small_stride);
    for (std::size_t sy = begin; sy < end; ++sy) {
      shrink_row(rgba.data(), sy, sums.data(), small.data());
      gauss_.horizontal(small.data(), blurred_->data() + sy * small_stride);
    }
  });
}

// The background the rows are blended over: either a whole picture owned here, one
// borrowed from the fill, or a single row repeated for every row (stride 0).
struct Background {
  std::vector<uint8_t> owned;
  const uint8_t* data = nullptr;
  std::size_t stride = 0;
  // The blurred background is made row by row as the rows are composited, instead.
  std::optional<BlurredRows> blurred;
};

// The fused rows hold f x f sums in 16 bits: factors up to 16.
constexpr uint32_t kMaxFusedFactor = 16;

std::optional<Background> blurred_background(std::span<const uint8_t> rgba, uint32_t w, uint32_t h,
                                             uint32_t radius) {
  const uint32_t f = blur_factor(w, h);
  const float sigma = blur_sigma(radius, f);
  Background bg;
  if (f == 1 || f > kMaxFusedFactor) {
    // Shrinking and enlarging by 1 would only copy.
    if (f == 1) {
      bg.owned = gaussian_blur_rgba(rgba, w, h, sigma);
    } else {
      const uint32_t sw = w / f, sh = h / f;
      const std::vector<uint8_t> blurred =
          gaussian_blur_rgba(resize_rgba_bytes(rgba, w, h, sw, sh), sw, sh, sigma);
      if (blurred.empty()) return std::nullopt;
      bg.owned = resize_rgba_bytes(blurred, sw, sh, w, h);
    }
    if (bg.owned.size() != std::size_t{w} * h * 4) return std::nullopt;
    bg.data = bg.owned.data();
    bg.stride = std::size_t{w} * 4;
    return bg;
  }
  bg.blurred.emplace(rgba, w, h, f, sigma);
  return bg;
}

std::optional<Background> picture_background(const BackgroundFill::Image& image, uint32_t w, uint32_t h) {
  if (!image.rgba || image.width == 0 || image.height == 0) return std::nullopt;
  const std::vector<uint8_t>& bytes = *image.rgba;
  if (bytes.size() / 4 / image.width < image.height) return std::nullopt;
  Background bg;
  bg.stride = std::size_t{w} * 4;
  if (image.width == w && image.height == h) {
    bg.data = bytes.data();
    return bg;
  }
  bg.owned = cover_crop_resize(bytes, image.width, image.height, w, h);
  if (bg.owned.size() != std::size_t{w} * h * 4) return std::nullopt;
  bg.data = bg.owned.data();
  return bg;
}

Background colour_background(const BackgroundFill::Color& colour, uint32_t w) {
  Background bg;
  bg.owned.resize(std::size_t{w} * 4);
  for (std::size_t x = 0; x < w; ++x) {
    bg.owned[x * 4 + 0] = colour.rgb[0];
    bg.owned[x * 4 + 1] = colour.rgb[1];
    bg.owned[x * 4 + 2] = colour.rgb[2];
    bg.owned[x * 4 + 3] = 255;
  }
  bg.data = bg.owned.data();
  bg.stride = 0;
  return bg;
}

}  // namespace

uint32_t blur_factor(uint32_t width, uint32_t height) {
  for (uint32_t f = 8; f >= 2; --f) {
    if (width % f == 0 && height % f == 0 && width / f >= kBlurTargetWidth) return f;
  }
  return 1;
}

float blur_sigma(uint32_t radius, uint32_t factor) {
  return std::max(static_cast<float>(radius) / static_cast<float>(std::max(factor, 1u)), 1.0f);
}

void Compositor::compose(Frame& frame) const { compose(frame, nullptr, {}); }

void Compositor::compose(Frame& frame, Spent* spent) const { compose(frame, spent, {}); }

bool Compositor::compose(Frame& frame, Spent* spent, const RowSink& rows) const {
  std::optional<std::vector<uint8_t>> alpha = std::exchange(frame.alpha, std::nullopt);
  if (!alpha) return false;
  const uint32_t w = frame.width, h = frame.height;
  const std::size_t pixels = frame.pixel_count();
  std::optional<std::vector<uint8_t>> foreground;
  std::vector<uint8_t> matte;
  // Every way out hands the alpha (its bytes as they came) and the foreground back.
  const auto hand_back = [&] {
    if (!spent) return;
    spent->alpha = softness > 0 || !matte.data() ? std::move(*alpha) : std::move(matte);
    if (foreground) spent->foreground = std::move(*foreground);
  };
  // A matte of the wrong length counts as no matte: blending it would read past its end
  // or misplace the subject.
  if (pixels == 0 || alpha->size() != pixels || frame.rgba.size() / 4 < pixels) {
    hand_back();
    return false;
  }

  foreground = std::exchange(frame.foreground, std::nullopt);
  if (foreground && foreground->size() != 3 * pixels) foreground.reset();

  matte = softness > 0 ? box_blur(*alpha, w, h, softness) : std::move(*alpha);
  if (matte.size() != pixels) {
    hand_back();
    return false;
  }

  const std::span<const uint8_t> picture(frame.rgba.data(), pixels * 4);
  std::optional<Background> bg;
  if (const auto* blur = std::get_if<BackgroundFill::Blur>(&fill.kind)) {
    bg = blurred_background(picture, w, h, blur->radius);
  } else if (const auto* colour = std::get_if<BackgroundFill::Color>(&fill.kind)) {
    bg = colour_background(*colour, w);
  } else {
    bg = picture_background(std::get<BackgroundFill::Image>(fill.kind), w, h);
  }
  if (!bg) {
    hand_back();
    return false;
  }

  uint8_t* rgba = frame.rgba.data();
  const uint8_t* fg = foreground ? foreground->data() : nullptr;
  const std::size_t stride = std::size_t{w} * 4;
  const BlurredRows* blurred = bg->blurred ? &*bg->blurred : nullptr;
  // Blurred rows are made per band of output rows (a band makes the source rows it
  // blends once): a few bands a thread. Other backgrounds go row by row.
  const std::size_t bands =
      blurred ? std::min<std::size_t>(h, 4 * (std::size_t{pool::worker_count()} + 1)) : std::size_t{h};
  pool::parallel_for_ranges(bands, pixels, [&](std::size_t b_begin, std::size_t b_end) {
    BlurredRows::Cursor cursor = BlurredRows::cursor();
    for (std::size_t y = b_begin * h / bands; y < b_end * h / bands; ++y) {
      uint8_t* px = rgba + y * stride;
      const uint8_t* row_fg = fg ? fg + y * w * 3 : nullptr;
      if (blurred) {
        const BlurredRows::RowPair pair = blurred->row(y, cursor);
        composite_blended_row(px, matte.data() + y * w, row_fg, pair.a, pair.b, pair.f, w);
      } else {
        composite_row(px, matte.data() + y * w, row_fg, bg->data + y * bg->stride, w);
      }
      if (rows) rows(y, rgba + y * stride);
    }
  });
  hand_back();
  return true;
}

CropWindow cover_crop_window(uint32_t source_w, uint32_t source_h, uint32_t out_w, uint32_t out_h) {
  if (source_w == 0 || source_h == 0 || out_w == 0 || out_h == 0) return {};
  const float s = std::min(static_cast<float>(source_w) / static_cast<float>(out_w),
                           static_cast<float>(source_h) / static_cast<float>(out_h));
  const uint32_t cw = std::clamp(saturating_u32(static_cast<float>(out_w) * s), 1u, source_w);
  const uint32_t ch = std::clamp(saturating_u32(s * static_cast<float>(out_h)), 1u, source_h);
  return CropWindow{(source_w - cw) / 2, (source_h - ch) / 2, cw, ch};
}

std::vector<uint8_t> cover_crop_resize(std::span<const uint8_t> rgba, uint32_t source_w, uint32_t source_h,
                                       uint32_t out_w, uint32_t out_h) {
  if (source_w == 0 || source_h == 0 || out_w == 0 || out_h == 0) return {};
  if (rgba.size() / 4 / source_w < source_h) return {};
  const CropWindow win = cover_crop_window(source_w, source_h, out_w, out_h);
  if (win.width == source_w && win.height == source_h) {
    return resize_rgba_bytes(rgba.first(std::size_t{source_w} * source_h * 4), source_w, source_h, out_w, out_h);
  }
  const std::size_t row_bytes = std::size_t{win.width} * 4;
  std::vector<uint8_t> window(row_bytes * win.height);
  for (std::size_t y = 0; y < win.height; ++y) {
    const uint8_t* src = rgba.data() + ((win.y + y) * std::size_t{source_w} + win.x) * 4;
    std::memcpy(window.data() + y * row_bytes, src, row_bytes);
  }
  return resize_rgba_bytes(window, win.width, win.height, out_w, out_h);
}

Frame mask_overlay(const Frame& frame) { return mask_overlay(frame, {}); }

Frame mask_overlay(const Frame& frame, std::vector<uint8_t> buffer) {
  Frame out;
  out.rgba = std::move(buffer);
  out.rgba.assign(frame.rgba.begin(), frame.rgba.end());
  out.width = frame.width;
  out.height = frame.height;
  const std::size_t pixels = out.rgba.size() / 4;
  if (!frame.alpha || frame.alpha->size() != pixels) return out;

  const uint8_t* alpha = frame.alpha->data();
  uint8_t* rgba = out.rgba.data();
  const std::size_t chunks = (pixels + kOverlayChunkPixels - 1) / kOverlayChunkPixels;
  pool::parallel_for(chunks, [&](std::size_t c) {
    const std::size_t begin = c * kOverlayChunkPixels;
    tint_pixels(rgba, alpha, begin, std::min(begin + kOverlayChunkPixels, pixels));
  });
  return out;
}

}  // namespace quorrel
