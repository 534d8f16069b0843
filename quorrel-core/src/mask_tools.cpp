#include "quorrel/core/mask_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "cpu_features.hpp"
#include "quorrel/core/worker_pool.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORREL_MASK_SSE2 1
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_MASK_AVX2 1
#endif

namespace quorrel {
namespace {

void require_plane(std::size_t bytes, uint32_t width, uint32_t height, const char* who) {
  if (width == 0 || height == 0) {
    throw std::invalid_argument(std::string(who) + ": width and height must be at least 1");
  }
  if (bytes < uint64_t{width} * height) {
    throw std::invalid_argument(std::string(who) + ": fewer bytes than width × height");
  }
}

// Monotonic-queue sliding extreme over n values. `queue` needs room for n indices; every
// index enters once, so a flat array with a moving head serves as the double-ended queue.
template <bool Max>
void slide_line(const uint8_t* in, uint8_t* out, std::size_t n, std::size_t r, uint32_t* queue) {
  std::size_t head = 0;
  std::size_t tail = 0;
  auto push = [&](std::size_t i) {
    const uint8_t v = in[i];
    if constexpr (Max) {
      while (tail > head && in[queue[tail - 1]] <= v) --tail;
    } else {
      while (tail > head && in[queue[tail - 1]] >= v) --tail;
    }
    queue[tail++] = static_cast<uint32_t>(i);
  };
  const std::size_t first_window_end = std::min(n - 1, r);
  for (std::size_t i = 0; i <= first_window_end; ++i) push(i);
  for (std::size_t j = 0; j < n; ++j) {
    if (j > 0 && j + r < n) push(j + r);
    while (queue[head] + r < j) ++head;
    out[j] = in[queue[head]];
  }
}

void slide(const uint8_t* in, uint8_t* out, std::size_t n, std::size_t r, bool maximum, uint32_t* queue) {
  if (maximum) {
    slide_line<true>(in, out, n, r, queue);
  } else {
    slide_line<false>(in, out, n, r, queue);
  }
}

// floor(s ÷ k) for the sums a box of k samples of at most 255 can reach, as a multiply
// and shift so the column pass vectorises. With m = ⌊2^24 ÷ k⌋ + 1 the result is exact for
// s < 2^24 ÷ k, which holds for every s ≤ 255 × k while k ≤ 255; wider boxes divide.
struct BoxDivider {
  uint32_t k;
  uint32_t reciprocal;
  bool by_multiply;

  explicit BoxDivider(uint32_t box)
      : k(box), reciprocal(box <= 255 ? (1u << 24) / box + 1 : 0), by_multiply(box <= 255) {}
  uint32_t operator()(uint32_t s) const { return by_multiply ? (s * reciprocal) >> 24 : s / k; }
};

constexpr uint64_t kMaxBoxRadius = (uint64_t{1} << 23) - 1;  // 255 × (2r + 1) stays within 32 bits

// Row pass: each output is the truncated mean, so it fits a byte again. `pad` needs room
// for w + 2r + 1 bytes when r < w.
void blur_row(const uint8_t* row, uint8_t* out, std::size_t w, std::size_t r, const BoxDivider& div,
              std::vector<uint8_t>& pad) {
  if (r < w) {
    // Replicate the edges once so the running sum needs no clamping.
    pad.resize(w + 2 * r + 1);
    std::fill_n(pad.begin(), r, row[0]);
    std::copy_n(row, w, pad.begin() + static_cast<std::ptrdiff_t>(r));
    std::fill_n(pad.begin() + static_cast<std::ptrdiff_t>(r + w), r + 1, row[w - 1]);
    const uint8_t* p = pad.data();
    uint32_t sum = 0;
    for (std::size_t i = 0; i <= 2 * r; ++i) sum += p[i];
    for (std::size_t j = 0; j < w; ++j) {
      out[j] = static_cast<uint8_t>(div(sum));
      sum += p[j + 2 * r + 1];
      sum -= p[j];
    }
    return;
  }
  // A box wider than the row: sum over i in [−r, r] of row[clamp(i)] without walking r samples.
  const std::size_t inner = std::min(r, w - 1);
  uint32_t sum = static_cast<uint32_t>(r + 1) * row[0];
  for (std::size_t i = 1; i <= inner; ++i) sum += row[i];
  sum += static_cast<uint32_t>(r - inner) * row[w - 1];
  for (std::size_t j = 0; j < w; ++j) {
    out[j] = static_cast<uint8_t>(div(sum));
    sum += row[std::min(j + r + 1, w - 1)];
    sum -= row[j >= r ? j - r : 0];
  }
}

// Columns are handled in bands so that each task walks memory row by row.
constexpr std::size_t kColumnBand = 128;

template <bool Multiply>
void blur_columns(const uint8_t* rows, uint8_t* out, std::size_t w, std::size_t h, std::size_t r, std::size_t c0,
                  std::size_t c1, const BoxDivider& div) {
  const std::size_t band = c1 - c0;
  uint32_t sums[kColumnBand];
  const std::size_t inner = std::min(r, h - 1);
  for (std::size_t c = 0; c < band; ++c) sums[c] = static_cast<uint32_t>(r + 1) * rows[c0 + c];
  for (std::size_t i = 1; i <= inner; ++i) {
    const uint8_t* src = rows + i * w + c0;
    for (std::size_t c = 0; c < band; ++c) sums[c] += src[c];
  }
  if (r > inner) {
    const uint32_t times = static_cast<uint32_t>(r - inner);
    const uint8_t* last = rows + (h - 1) * w + c0;
    for (std::size_t c = 0; c < band; ++c) sums[c] += times * last[c];
  }
  const uint32_t m = div.reciprocal;
  const uint32_t k = div.k;
  for (std::size_t y = 0; y < h; ++y) {
    uint8_t* dst = out + y * w + c0;
    for (std::size_t c = 0; c < band; ++c) {
      if constexpr (Multiply) {
        dst[c] = static_cast<uint8_t>((sums[c] * m) >> 24);
      } else {
        dst[c] = static_cast<uint8_t>(sums[c] / k);
      }
    }
    const uint8_t* enter = rows + std::min(y + r + 1, h - 1) * w + c0;
    const uint8_t* leave = rows + (y >= r ? y - r : 0) * w + c0;
    for (std::size_t c = 0; c < band; ++c) sums[c] = sums[c] + enter[c] - leave[c];
  }
}

#ifdef QUORREL_MASK_SSE2
// floor(s ÷ k) in 16-bit lanes for the sums s ≤ 255 × k of a box of k samples: with
// m = ⌊2^S ÷ k⌋ + 1 the product (s × m) >> S is exact while 255 × k² < 2^S, the reasoning
// of BoxDivider; m fits 16 bits for every odd k up to 181, wider boxes take the scalar path.
struct LaneDivider {
  __m128i multiplier = _mm_setzero_si128();
  __m128i shift = _mm_setzero_si128();
  bool usable = false;

  explicit LaneDivider(uint32_t k) {
    if (k < 2 || k > 255) return;
    unsigned bits = 16;
    while ((uint64_t{1} << bits) <= uint64_t{255} * k * k) ++bits;
    const uint64_t m = (uint64_t{1} << bits) / k + 1;
    if (m > 0xFFFF) return;
    multiplier = _mm_set1_epi16(static_cast<short>(static_cast<uint16_t>(m)));
    shift = _mm_cvtsi32_si128(static_cast<int>(bits - 16));
    usable = true;
  }
  __m128i operator()(__m128i s) const { return _mm_srl_epi16(_mm_mulhi_epu16(s, multiplier), shift); }
};

// Row pass by prefix sums: with P[i] the sum of the first i padded samples (mod 2^16, which
// is exact for differences of at most 255 × k < 2^16), output j is (P[j + k] − P[j]) ÷ k.
// `pad` and `prefix` are scratch.
void blur_row_sse2(const uint8_t* row, uint8_t* out, std::size_t w, std::size_t r, const LaneDivider& div,
                   std::vector<uint8_t>& pad, std::vector<uint16_t>& prefix) {
  const std::size_t k = 2 * r + 1;
  const std::size_t len = w + 2 * r;
  pad.resize(len);
  std::fill_n(pad.begin(), r, row[0]);
  std::copy_n(row, w, pad.begin() + static_cast<std::ptrdiff_t>(r));
  std::fill_n(pad.begin() + static_cast<std::ptrdiff_t>(r + w), r, row[w - 1]);
  prefix.resize(len + 1);
  const uint8_t* p = pad.data();
  uint16_t* sum = prefix.data();
  sum[0] = 0;
  const __m128i zero = _mm_setzero_si128();
  __m128i carry = zero;
  std::size_t i = 0;
  // Sixteen samples a step; the two halves' prefixes and their totals are worked out off the
  // carried sum, so the only dependency from one step to the next is a single addition.
  auto prefix8 = [](__m128i x) {
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    return _mm_add_epi16(x, _mm_slli_si128(x, 8));
  };
  auto last_lane = [](__m128i x) {
    x = _mm_shufflehi_epi16(x, 0xFF);
    return _mm_unpackhi_epi64(x, x);
  };
  for (; i + 16 <= len; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i lo = prefix8(_mm_unpacklo_epi8(bytes, zero));
    const __m128i hi = _mm_add_epi16(prefix8(_mm_unpackhi_epi8(bytes, zero)), last_lane(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + i + 1), _mm_add_epi16(lo, carry));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + i + 9), _mm_add_epi16(hi, carry));
    carry = _mm_add_epi16(carry, last_lane(hi));
  }
  for (; i < len; ++i) sum[i + 1] = static_cast<uint16_t>(sum[i] + p[i]);
  std::size_t j = 0;
  for (; j + 16 <= w; j += 16) {
    const __m128i lo = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + j + k)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + j)));
    const __m128i hi = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + j + 8 + k)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + j + 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi16(div(lo), div(hi)));
  }
  for (; j < w; ++j) out[j] = static_cast<uint8_t>(static_cast<uint16_t>(sum[j + k] - sum[j]) / k);
}

// Column pass with the running sums of a band in 16-bit lanes (255 × k < 2^16).
void blur_columns_sse2(const uint8_t* rows, uint8_t* out, std::size_t w, std::size_t h, std::size_t r,
                       std::size_t c0, std::size_t c1, const LaneDivider& div) {
  const std::size_t band = c1 - c0;
  alignas(16) uint16_t sums[kColumnBand];
  const std::size_t inner = std::min(r, h - 1);
  for (std::size_t c = 0; c < band; ++c) {
    uint32_t s = static_cast<uint32_t>(r + 1) * rows[c0 + c];
    for (std::size_t i = 1; i <= inner; ++i) s += rows[i * w + c0 + c];
    s += static_cast<uint32_t>(r - inner) * rows[(h - 1) * w + c0 + c];
    sums[c] = static_cast<uint16_t>(s);
  }
  const std::size_t k = 2 * r + 1;
  const std::size_t vec_end = band - band % 16;
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t y = 0; y < h; ++y) {
    uint8_t* dst = out + y * w + c0;
    const uint8_t* enter = rows + std::min(y + r + 1, h - 1) * w + c0;
    const uint8_t* leave = rows + (y >= r ? y - r : 0) * w + c0;
    for (std::size_t c = 0; c < vec_end; c += 16) {
      __m128i* s = reinterpret_cast<__m128i*>(sums + c);
      const __m128i lo = _mm_load_si128(s);
      const __m128i hi = _mm_load_si128(s + 1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c), _mm_packus_epi16(div(lo), div(hi)));
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(enter + c));
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(leave + c));
      _mm_store_si128(s, _mm_sub_epi16(_mm_add_epi16(lo, _mm_unpacklo_epi8(e, zero)), _mm_unpacklo_epi8(l, zero)));
      _mm_store_si128(s + 1,
                      _mm_sub_epi16(_mm_add_epi16(hi, _mm_unpackhi_epi8(e, zero)), _mm_unpackhi_epi8(l, zero)));
    }
    for (std::size_t c = vec_end; c < band; ++c) {
      dst[c] = static_cast<uint8_t>(sums[c] / k);
      sums[c] = static_cast<uint16_t>(sums[c] + enter[c] - leave[c]);
    }
  }
}
#endif

#ifdef QUORREL_MASK_AVX2
// The vector part of extreme_rows: answers how many leading bytes it did.
template <bool Max>
__attribute__((target("avx2"))) std::size_t extreme_rows_avx2(const uint8_t* a, const uint8_t* b, uint8_t* out,
                                                              std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), Max ? _mm256_max_epu8(x, y) : _mm256_min_epu8(x, y));
  }
  return i;
}
#endif

// out[i] = max or min of a[i] and b[i]. out may alias a, and b may lie after it by any
// distance (every step loads before it stores, front to back).
template <bool Max>
void extreme_rows(const uint8_t* a, const uint8_t* b, uint8_t* out, std::size_t n) {
  std::size_t i = 0;
#ifdef QUORREL_MASK_AVX2
  if (detail::use_avx2()) i = extreme_rows_avx2<Max>(a, b, out, n);
#endif
#ifdef QUORREL_MASK_SSE2
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Max ? _mm_max_epu8(x, y) : _mm_min_epu8(x, y));
  }
#endif
  for (; i < n; ++i) {
    if constexpr (Max) {
      out[i] = a[i] > b[i] ? a[i] : b[i];
    } else {
      out[i] = a[i] < b[i] ? a[i] : b[i];
    }
  }
}

// Sliding extremes by doubling: after the step of span s, entry i holds the extreme of the
// 2s entries from i on, and two overlapping power-of-two windows then make any window
// length k. Each step is one vectorised pass over `len` entries of `stride` bytes, so a
// window of k costs about log2(k) passes whatever the data. Answers the final span; the
// window starting at i is then extreme(buf[i], buf[i + k - span]).
template <bool Max>
std::size_t doubling_steps(uint8_t* buf, std::size_t len, std::size_t stride, std::size_t k) {
  std::size_t span = 1;
  for (; 2 * span <= k; span *= 2) extreme_rows<Max>(buf, buf + span * stride, buf, (len - span) * stride);
  return span;
}

// Output rows [y0, y1) of the square filter: the column window first, over a block of
// picture rows (whole rows per step), then the row window of each result row. Clipping at
// the borders equals padding with the identity (0 for the maximum, 255 for the minimum).
template <bool Max>
void morph_rows(const uint8_t* src, uint8_t* out, std::size_t w, std::size_t h, std::size_t rr, std::size_t rc,
                std::size_t y0, std::size_t y1, std::vector<uint8_t>& columns, std::vector<uint8_t>& line) {
  const uint8_t identity = Max ? 0 : 255;
  const std::size_t kc = 2 * rc + 1;
  const std::size_t kr = 2 * rr + 1;
  const std::size_t n = (y1 - y0) + 2 * rc;  // block row i is picture row y0 - rc + i
  columns.resize(n * w);
  line.resize(w + 2 * rr);
  uint8_t* const v = columns.data();
  // Picture rows [first, last) fall inside the picture; the rest are the identity.
  const std::size_t first = y0 >= rc ? 0 : rc - y0;
  const std::size_t last = std::min(n, h + rc - y0);
  std::fill_n(v, first * w, identity);
  std::memcpy(v + first * w, src + (y0 + first - rc) * w, (last - first) * w);
  std::fill_n(v + last * w, (n - last) * w, identity);
  const std::size_t column_span = doubling_steps<Max>(v, n, w, kc);
  uint8_t* const l = line.data();
  for (std::size_t j = 0; j < y1 - y0; ++j) {
    std::fill_n(l, rr, identity);
    std::fill_n(l + rr + w, rr, identity);
    extreme_rows<Max>(v + j * w, v + (j + kc - column_span) * w, l + rr, w);
    const std::size_t row_span = doubling_steps<Max>(l, w + 2 * rr, 1, kr);
    extreme_rows<Max>(l, l + (kr - row_span), out + (y0 + j) * w, w);
  }
}

#ifdef QUORREL_MASK_AVX2
// Radii up to this take each window straight from the rows (2r + 1 loads per vector, all
// from cache); wider ones go by doubling.
constexpr std::size_t kDirectMorphRadius = 8;

template <bool Max>
__attribute__((target("avx2"))) inline __m256i extreme32(__m256i a, __m256i b) {
  return Max ? _mm256_max_epu8(a, b) : _mm256_min_epu8(a, b);
}

template <bool Max>
__attribute__((target("avx2"))) inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The extreme over `count` inputs p, p + step, p + 2 step, … for N × 32 bytes from x on,
// stored at dst + x. N independent chains keep the vector unit busy.
template <bool Max, int N>
__attribute__((target("avx2"))) inline void extreme_chain(const uint8_t* p, std::size_t step, std::size_t count,
                                                          uint8_t* dst) {
  __m256i m[N];
  for (int i = 0; i < N; ++i) m[i] = load32<Max>(p + 32 * i);
  for (std::size_t c = 1; c < count; ++c) {
    p += step;
    for (int i = 0; i < N; ++i) m[i] = extreme32<Max>(m[i], load32<Max>(p + 32 * i));
  }
  for (int i = 0; i < N; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * i), m[i]);
}

// Column windows of two neighbouring rows at once: both share the `count` rows from p on;
// the upper one adds `above` and the lower one `below` where those lie in the picture.
template <bool Max, int N>
__attribute__((target("avx2"))) inline void extreme_pair(const uint8_t* p, std::size_t step, std::size_t count,
                                                         const uint8_t* above, const uint8_t* below, uint8_t* upper,
                                                         uint8_t* lower) {
  __m256i m[N];
  for (int i = 0; i < N; ++i) m[i] = load32<Max>(p + 32 * i);
  for (std::size_t c = 1; c < count; ++c) {
    p += step;
    for (int i = 0; i < N; ++i) m[i] = extreme32<Max>(m[i], load32<Max>(p + 32 * i));
  }
  for (int i = 0; i < N; ++i) {
    const __m256i u = above ? extreme32<Max>(m[i], load32<Max>(above + 32 * i)) : m[i];
    const __m256i d = below ? extreme32<Max>(m[i], load32<Max>(below + 32 * i)) : m[i];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(upper + 32 * i), u);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lower + 32 * i), d);
  }
}

// morph_rows for small radii: the column windows of two rows at a time straight from the
// clipped picture rows into `line` (two lines padded with the identity), then the row
// window of each from its line. Needs w >= 32 × N; the last chunk of a row overlaps the
// one before it.
template <bool Max, int N>
__attribute__((target("avx2"))) void morph_rows_direct(const uint8_t* src, uint8_t* out, std::size_t w,
                                                       std::size_t h, std::size_t rr, std::size_t rc, std::size_t y0,
                                                       std::size_t y1, std::vector<uint8_t>& line) {
  constexpr std::size_t kChunk = 32 * N;
  const uint8_t identity = Max ? 0 : 255;
  const std::size_t padded = w + 2 * rr;
  line.assign(2 * padded, identity);
  uint8_t* const la = line.data();
  uint8_t* const lb = la + padded;
  const std::size_t kr = 2 * rr + 1;
  auto row_window = [&](const uint8_t* l, uint8_t* dst) {
    for (std::size_t x = 0;; x += kChunk) {
      if (x + kChunk > w) x = w - kChunk;
      extreme_chain<Max, N>(l + x, 1, kr, dst + x);
      if (x + kChunk == w) break;
    }
  };
  std::size_t y = y0;
  for (; y + 1 < y1; y += 2) {
    // Rows y + 1 - rc … y + rc (clipped) belong to both windows.
    const std::size_t c0 = y + 1 >= rc ? y + 1 - rc : 0;
    const std::size_t c1 = std::min(h - 1, y + rc);
    const uint8_t* above = y >= rc ? src + (y - rc) * w : nullptr;
    const uint8_t* below = y + 1 + rc < h ? src + (y + 1 + rc) * w : nullptr;
    for (std::size_t x = 0;; x += kChunk) {
      if (x + kChunk > w) x = w - kChunk;
      extreme_pair<Max, N>(src + c0 * w + x, w, c1 - c0 + 1, above ? above + x : nullptr,
                           below ? below + x : nullptr, la + rr + x, lb + rr + x);
      if (x + kChunk == w) break;
    }
    row_window(la, out + y * w);
    row_window(lb, out + (y + 1) * w);
  }
  if (y < y1) {
    const std::size_t t0 = y >= rc ? y - rc : 0;
    const std::size_t rows = std::min(h - 1, y + rc) - t0 + 1;
    for (std::size_t x = 0;; x += kChunk) {
      if (x + kChunk > w) x = w - kChunk;
      extreme_chain<Max, N>(src + t0 * w + x, w, rows, la + rr + x);
      if (x + kChunk == w) break;
    }
    row_window(la, out + y * w);
  }
}
#endif

// One block of pool_downscale, straight from the definition: its maximum, or its sum ÷ area.
uint8_t pool_block(const uint8_t* p, std::size_t stride, std::size_t f, bool maximum, uint64_t area) {
  if (maximum) {
    uint8_t m = 0;
    for (std::size_t dy = 0; dy < f; ++dy)
      for (std::size_t dx = 0; dx < f; ++dx) m = std::max(m, p[dy * stride + dx]);
    return m;
  }
  uint64_t sum = 0;
  for (std::size_t dy = 0; dy < f; ++dy)
    for (std::size_t dx = 0; dx < f; ++dx) sum += p[dy * stride + dx];
  return static_cast<uint8_t>(sum / area);
}

#ifdef QUORREL_MASK_SSE2
// One output row of 2 × 2 blocks, eight outputs a step: the maximum, or the sum of the
// four (at most 1020, 16-bit lanes) shifted right by 2, which is the truncated ÷ 4.
// Answers how far it got.
std::size_t pool2_row_sse2(const uint8_t* rows, std::size_t stride, std::size_t ow, bool maximum, uint8_t* dst) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  std::size_t ox = 0;
  for (; ox + 8 <= ow; ox += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 2 * ox));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + stride + 2 * ox));
    __m128i r;
    if (maximum) {
      const __m128i m = _mm_max_epu8(a, b);
      r = _mm_max_epi16(_mm_and_si128(m, low), _mm_srli_epi16(m, 8));
    } else {
      const __m128i s = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, low), _mm_srli_epi16(a, 8)),
                                      _mm_add_epi16(_mm_and_si128(b, low), _mm_srli_epi16(b, 8)));
      r = _mm_srli_epi16(s, 2);
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + ox), _mm_packus_epi16(r, r));
  }
  return ox;
}

// The same for 4 × 4 blocks, four outputs a step; sums reach 4080 (÷ 16 is a shift by 4).
std::size_t pool4_row_sse2(const uint8_t* rows, std::size_t stride, std::size_t ow, bool maximum, uint8_t* dst) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i byte0 = _mm_set1_epi32(0xFF);
  const __m128i ones = _mm_set1_epi16(1);
  std::size_t ox = 0;
  for (; ox + 4 <= ow; ox += 4) {
    const uint8_t* p = rows + 4 * ox;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * stride));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * stride));
    __m128i r;
    if (maximum) {
      __m128i m = _mm_max_epu8(_mm_max_epu8(a, b), _mm_max_epu8(c, d));
      m = _mm_max_epu8(m, _mm_srli_epi32(m, 8));
      m = _mm_max_epu8(m, _mm_srli_epi32(m, 16));
      r = _mm_and_si128(m, byte0);
    } else {
      auto pairs = [&](__m128i x) { return _mm_add_epi16(_mm_and_si128(x, low), _mm_srli_epi16(x, 8)); };
      const __m128i s = _mm_add_epi16(_mm_add_epi16(pairs(a), pairs(b)), _mm_add_epi16(pairs(c), pairs(d)));
      r = _mm_srli_epi32(_mm_madd_epi16(s, ones), 4);
    }
    const __m128i words = _mm_packs_epi32(r, r);
    const int four = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(dst + ox, &four, 4);
  }
  return ox;
}
#endif

}  // namespace

std::optional<BoundingBox> bounding_box(std::span<const uint8_t> mask, uint32_t width, uint32_t height,
                                        uint8_t threshold) {
  require_plane(mask.size(), width, height, "bounding_box");
  // Per row: first and last qualifying column, or first > last when the row has none.
  std::vector<uint32_t> first(height), last(height);
  // Sixteen bytes a step, and mostly only the edges of a row are read: a quarter of a pixel's
  // work elsewhere, so a small frame's mask stays on the calling thread.
  pool::parallel_for_ranges(height, std::size_t{width} * height / 4, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const uint8_t* row = mask.data() + y * width;
      std::size_t x = 0;
#ifdef QUORREL_MASK_SSE2
      // v ≥ t exactly when max(v, t) == v; skip 16 pixels at a time while none qualifies.
      const __m128i t = _mm_set1_epi8(static_cast<char>(threshold));
      while (x + 16 <= width) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, t), v)) != 0) break;
        x += 16;
      }
#endif
      while (x < width && row[x] < threshold) ++x;
      if (x == width) {
        first[y] = 1;
        last[y] = 0;
        continue;
      }
      std::size_t e = width - 1;
#ifdef QUORREL_MASK_SSE2
      while (e >= x + 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + e - 15));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, t), v)) != 0) break;
        e -= 16;
      }
#endif
      while (row[e] < threshold) --e;
      first[y] = static_cast<uint32_t>(x);
      last[y] = static_cast<uint32_t>(e);
    }
  });
  std::optional<BoundingBox> box;
  for (uint32_t y = 0; y < height; ++y) {
    if (first[y] > last[y]) continue;
    if (!box) {
      box = BoundingBox{first[y], y, last[y], y};
    } else {
      box->x0 = std::min(box->x0, first[y]);
      box->x1 = std::max(box->x1, last[y]);
      box->y1 = y;
    }
  }
  return box;
}

std::vector<uint8_t> box_blur(std::span<const uint8_t> src, uint32_t width, uint32_t height, uint32_t radius) {
  require_plane(src.size(), width, height, "box_blur");
  const std::size_t w = width;
  const std::size_t h = height;
  if (radius == 0) return {src.begin(), src.begin() + static_cast<std::ptrdiff_t>(w * h)};
  if (radius > kMaxBoxRadius) throw std::invalid_argument("box_blur: radius too large");
  const std::size_t r = radius;
  const BoxDivider div(2 * radius + 1);

  const std::size_t work = w * h;
  // Every byte is written by the row pass before it is read: no need to clear it first.
  const std::unique_ptr<uint8_t[]> rows_buffer(new uint8_t[w * h]);
  uint8_t* const rows = rows_buffer.get();
  std::vector<uint8_t> out(w * h);
  const std::size_t bands = (w + kColumnBand - 1) / kColumnBand;
#ifdef QUORREL_MASK_SSE2
  const LaneDivider lanes(2 * radius + 1);
  if (lanes.usable && r < w) {
    pool::parallel_for_ranges(h, work, [&](std::size_t y0, std::size_t y1) {
      std::vector<uint8_t> pad;
      std::vector<uint16_t> prefix;
      for (std::size_t y = y0; y < y1; ++y) {
        blur_row_sse2(src.data() + y * w, rows + y * w, w, r, lanes, pad, prefix);
      }
    });
    pool::parallel_for(bands, work, [&](std::size_t b) {
      const std::size_t c0 = b * kColumnBand;
      blur_columns_sse2(rows, out.data(), w, h, r, c0, std::min(w, c0 + kColumnBand), lanes);
    });
    return out;
  }
#endif
  pool::parallel_for_ranges(h, work, [&](std::size_t y0, std::size_t y1) {
    std::vector<uint8_t> pad;
    for (std::size_t y = y0; y < y1; ++y) blur_row(src.data() + y * w, rows + y * w, w, r, div, pad);
  });
  pool::parallel_for(bands, work, [&](std::size_t b) {
    const std::size_t c0 = b * kColumnBand;
    const std::size_t c1 = std::min(w, c0 + kColumnBand);
    if (div.by_multiply) {
      blur_columns<true>(rows, out.data(), w, h, r, c0, c1, div);
    } else {
      blur_columns<false>(rows, out.data(), w, h, r, c0, c1, div);
    }
  });
  return out;
}

std::vector<uint8_t> morph_filter(std::span<const uint8_t> src, uint32_t width, uint32_t height, uint32_t radius,
                                  bool maximum) {
  require_plane(src.size(), width, height, "morph_filter");
  const std::size_t w = width;
  const std::size_t h = height;
  if (radius == 0) return {src.begin(), src.begin() + static_cast<std::ptrdiff_t>(w * h)};
  // Beyond the picture the window is clipped, so a radius past a side changes nothing along it.
  const std::size_t rr = std::min<std::size_t>(radius, w);
  const std::size_t rc = std::min<std::size_t>(radius, h);

  std::vector<uint8_t> out(w * h);
  // Blocks of rows small enough to stay in cache, tall enough that the 2r rows of overlap
  // each block reads stay a small share.
  const std::size_t block = std::max<std::size_t>(64, 4 * rc);
  pool::parallel_for_ranges(h, w * h, [&](std::size_t y0, std::size_t y1) {
    std::vector<uint8_t> columns;
    std::vector<uint8_t> line;
#ifdef QUORREL_MASK_AVX2
    if (detail::use_avx2() && w >= 32 && radius <= kDirectMorphRadius) {
      if (w >= 64) {
        if (maximum) {
          morph_rows_direct<true, 2>(src.data(), out.data(), w, h, rr, rc, y0, y1, line);
        } else {
          morph_rows_direct<false, 2>(src.data(), out.data(), w, h, rr, rc, y0, y1, line);
        }
      } else if (maximum) {
        morph_rows_direct<true, 1>(src.data(), out.data(), w, h, rr, rc, y0, y1, line);
      } else {
        morph_rows_direct<false, 1>(src.data(), out.data(), w, h, rr, rc, y0, y1, line);
      }
      return;
    }
#endif
    for (std::size_t b = y0; b < y1; b += block) {
      const std::size_t e = std::min(y1, b + block);
      if (maximum) {
        morph_rows<true>(src.data(), out.data(), w, h, rr, rc, b, e, columns, line);
      } else {
        morph_rows<false>(src.data(), out.data(), w, h, rr, rc, b, e, columns, line);
      }
    }
  });
  return out;
}

std::vector<uint8_t> pool_downscale(std::span<const uint8_t> src, uint32_t width, uint32_t height, uint32_t factor,
                                    bool maximum) {
  require_plane(src.size(), width, height, "pool_downscale");
  if (factor == 0) throw std::invalid_argument("pool_downscale: factor must be at least 1");
  const std::size_t w = width;
  if (factor == 1) return {src.begin(), src.begin() + static_cast<std::ptrdiff_t>(w * height)};
  std::vector<uint8_t> out(std::size_t{width / factor} * (height / factor));
  pool_downscale_into(src.data(), width, height, factor, maximum, out.data());
  return out;
}

void pool_downscale_rows(const uint8_t* src, std::size_t w, std::size_t f, std::size_t ow, bool maximum,
                         std::size_t oy_begin, std::size_t oy_end, uint8_t* out) {
  if (oy_begin >= oy_end || ow == 0) return;
  const uint64_t area = uint64_t{f} * f;
  const std::size_t span = ow * f;
  if (f == 2 || f == 4) {
    for (std::size_t oy = oy_begin; oy < oy_end; ++oy) {
      const uint8_t* rows = src + oy * f * w;
      uint8_t* dst = out + oy * ow;
      std::size_t ox = 0;
#ifdef QUORREL_MASK_SSE2
      ox = f == 2 ? pool2_row_sse2(rows, w, ow, maximum, dst) : pool4_row_sse2(rows, w, ow, maximum, dst);
#endif
      for (; ox < ow; ++ox) dst[ox] = pool_block(rows + ox * f, w, f, maximum, area);
    }
    return;
  }
  // Column results of the block's rows first (whole rows at once), then of each block's
  // columns: the same maximum or sum, in fewer and wider steps. Plain locals, so that the
  // compiler sees that nothing else changes under the loops.
  if (maximum) {
    std::vector<uint8_t> columns(span);
    for (std::size_t oy = oy_begin; oy < oy_end; ++oy) {
      uint8_t* __restrict dst = out + oy * ow;
      const uint8_t* block_rows = src + oy * f * w;
      uint8_t* __restrict col = columns.data();
      std::copy_n(block_rows, span, col);
      for (std::size_t dy = 1; dy < f; ++dy) {
        const uint8_t* __restrict p = block_rows + dy * w;
        for (std::size_t i = 0; i < span; ++i) col[i] = std::max(col[i], p[i]);
      }
      for (std::size_t ox = 0; ox < ow; ++ox) {
        const uint8_t* p = col + ox * f;
        uint8_t m = 0;
        for (std::size_t dx = 0; dx < f; ++dx) m = std::max(m, p[dx]);
        dst[ox] = m;
      }
    }
  } else if (area <= UINT32_MAX / 255) {
    std::vector<uint32_t> columns(span);
    const uint32_t whole = static_cast<uint32_t>(area);
    for (std::size_t oy = oy_begin; oy < oy_end; ++oy) {
      uint8_t* __restrict dst = out + oy * ow;
      const uint8_t* block_rows = src + oy * f * w;
      uint32_t* __restrict col = columns.data();
      std::copy_n(block_rows, span, col);
      for (std::size_t dy = 1; dy < f; ++dy) {
        const uint8_t* __restrict p = block_rows + dy * w;
        for (std::size_t i = 0; i < span; ++i) col[i] += p[i];
      }
      for (std::size_t ox = 0; ox < ow; ++ox) {
        const uint32_t* p = col + ox * f;
        uint32_t sum = 0;
        for (std::size_t dx = 0; dx < f; ++dx) sum += p[dx];
        dst[ox] = static_cast<uint8_t>(sum / whole);
      }
    }
  } else {
    for (std::size_t oy = oy_begin; oy < oy_end; ++oy) {
      const uint8_t* block_rows = src + oy * f * w;
      for (std::size_t ox = 0; ox < ow; ++ox) out[oy * ow + ox] = pool_block(block_rows + ox * f, w, f, false, area);
    }
  }
}

void pool_downscale_into(const uint8_t* src, uint32_t width, uint32_t height, uint32_t factor, bool maximum,
                         uint8_t* out) {
  const std::size_t w = width;
  const std::size_t f = factor;
  const std::size_t ow = width / factor;
  const std::size_t oh = height / factor;
  if (f == 1) {
    std::copy_n(src, w * height, out);
    return;
  }
  // Factors 2 and 4 take sixteen bytes a step: about a quarter of a plain pass's cost a pixel.
  std::size_t work = ow * oh * f * f;
#ifdef QUORREL_MASK_SSE2
  if (f == 2 || f == 4) work /= 4;
#endif
  pool::parallel_for_ranges(oh, work, [=](std::size_t oy_begin, std::size_t oy_end) {
    pool_downscale_rows(src, w, f, ow, maximum, oy_begin, oy_end, out);
  });
}

std::vector<uint8_t> sliding_min_max(std::span<const uint8_t> line, uint32_t radius, bool maximum) {
  if (line.size() > UINT32_MAX) throw std::invalid_argument("sliding_min_max: line too long");
  std::vector<uint8_t> out(line.size());
  if (line.empty()) return out;
  std::vector<uint32_t> queue(line.size());
  slide(line.data(), out.data(), line.size(), radius, maximum, queue.data());
  return out;
}

}  // namespace quorrel
