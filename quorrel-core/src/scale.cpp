#include "quorrel/core/scale.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "byte_map.hpp"
#include "kernel_math.hpp"
#include "scale_rows.hpp"
#include "quorrel/core/worker_pool.hpp"

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define QUORREL_SCALE_SSE2 1
#endif
// Wider registers where the processor has them, chosen at run time (GCC and Clang).
#if defined(QUORREL_SCALE_SSE2) && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_SCALE_AVX2 1
#endif

namespace quorrel {
namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// a * b * c, or nothing when it does not fit a size_t.
std::optional<std::size_t> checked_product(std::size_t a, std::size_t b, std::size_t c) {
  if (b != 0 && a > kSizeMax / b) return std::nullopt;
  const std::size_t ab = a * b;
  if (c != 0 && ab > kSizeMax / c) return std::nullopt;
  return ab * c;
}

// Byte count of the result, or nothing when the call breaks the contract (a zero
// dimension, a source shorter than its stated size, sizes beyond the address space).
std::optional<std::size_t> output_size(std::size_t src_len, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw,
                                       uint32_t dh) {
  if (sw == 0 || sh == 0 || channels == 0 || dw == 0 || dh == 0) return std::nullopt;
  const auto need = checked_product(sw, sh, channels);
  if (!need || src_len < *need) return std::nullopt;
  return checked_product(dw, dh, channels);
}

std::size_t require_output_size(std::size_t src_len, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw,
                                uint32_t dh) {
  const auto n = output_size(src_len, sw, sh, channels, dw, dh);
  if (!n) throw std::invalid_argument("resize: zero dimension or source shorter than its size");
  return *n;
}

// Truncated x / 3 for every x the kernels produce (at most 3 * 255): 21846 / 65536 exceeds
// 1/3 by less than 1/98000, which never lifts a quotient over the next whole number below
// 2^15; a high-half multiply is what vector units do cheaply.
constexpr uint16_t div3(uint16_t x) { return static_cast<uint16_t>((static_cast<uint32_t>(x) * 21846u) >> 16); }

constexpr bool div3_exact_to(uint32_t limit) {
  for (uint32_t x = 0; x <= limit; ++x) {
    if (div3(static_cast<uint16_t>(x)) != x / 3) return false;
  }
  return true;
}
static_assert(div3_exact_to(3 * 255));

// Calls f with the channel count as a compile-time constant for the counts that occur
// (1, 3, 4), and with 0 (meaning: read it at run time) for any other.
template <class F>
void with_channels(uint32_t channels, F&& f) {
  switch (channels) {
    case 1: f(std::integral_constant<uint32_t, 1>{}); break;
    case 3: f(std::integral_constant<uint32_t, 3>{}); break;
    case 4: f(std::integral_constant<uint32_t, 4>{}); break;
    default: f(std::integral_constant<uint32_t, 0>{}); break;
  }
}

// Hands rows to the pool in a few blocks per thread: enough to balance the load, few
// enough that a task's fixed cost (and, for the bilinear filter, its first weighted
// rows) stays small next to its rows. Results do not depend on the split.
template <class F>
void for_row_blocks(std::size_t rows, const F& body) {
  const std::size_t threads = std::size_t{pool::worker_count()} + 1;
  const std::size_t blocks = std::min(rows, 8 * threads);
  if (blocks == 0) return;
  const std::size_t per_block = (rows + blocks - 1) / blocks;
  pool::parallel_for((rows + per_block - 1) / per_block, [&](std::size_t b) {
    body(b * per_block, std::min(rows, (b + 1) * per_block));
  });
}

// The same with `per_thread` blocks a thread, all on the calling thread when the whole
// pass (`work` bytes) is too small to wake the workers for.
template <class F>
void for_row_blocks(std::size_t rows, std::size_t work, std::size_t per_thread, const F& body) {
  const std::size_t threads = std::size_t{pool::worker_count()} + 1;
  const std::size_t blocks = std::min(rows, per_thread * threads);
  if (blocks == 0) return;
  const std::size_t per_block = (rows + blocks - 1) / blocks;
  pool::parallel_for((rows + per_block - 1) / per_block, work, [&](std::size_t b) {
    body(b * per_block, std::min(rows, (b + 1) * per_block));
  });
}

// ---- whole-number shrink -------------------------------------------------------------

#ifdef QUORREL_SCALE_AVX2
bool have_avx512bw() { return detail::use_avx512bw(); }
bool have_vbmi() { return detail::use_vbmi(); }

#define QUORREL_AVX2 __attribute__((target("avx2")))

// Sums of neighbouring bytes of 32 bytes, as 16 lanes of 16 bits.
QUORREL_AVX2 inline __m256i pair_sums_avx2(const uint8_t* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_add_epi16(_mm256_and_si256(v, _mm256_set1_epi16(0x00FF)), _mm256_srli_epi16(v, 8));
}

// Sums of the 2 x 2 blocks of eight RGBA pixels of two rows, divided by 4, as 16-bit lanes
// of four output pixels (two a 128-bit half).
QUORREL_AVX2 inline __m256i rgba_quads_avx2(const uint8_t* pa, const uint8_t* pb) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa));
  const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb));
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(va, zero), _mm256_unpacklo_epi8(vb, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(va, zero), _mm256_unpackhi_epi8(vb, zero));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi)), 2);
}

// The wide part of shrink2_row below: 32 output bytes a step; answers how far it got.
template <uint32_t C>
QUORREL_AVX2 uint32_t shrink2_avx2(const uint8_t* a, const uint8_t* b, uint8_t* out, uint32_t dw) {
  uint32_t x = 0;
  if constexpr (C == 1) {
    for (; x + 32 <= dw; x += 32) {
      const uint8_t* pa = a + 2 * std::size_t{x};
      const uint8_t* pb = b + 2 * std::size_t{x};
      const __m256i s0 = _mm256_srli_epi16(_mm256_add_epi16(pair_sums_avx2(pa), pair_sums_avx2(pb)), 2);
      const __m256i s1 = _mm256_srli_epi16(_mm256_add_epi16(pair_sums_avx2(pa + 32), pair_sums_avx2(pb + 32)), 2);
      // The pack works per 128-bit half; put the quarters back in order.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(s0, s1), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed);
    }
  } else if constexpr (C == 4) {
    for (; x + 8 <= dw; x += 8) {
      const uint8_t* pa = a + 8 * std::size_t{x};
      const uint8_t* pb = b + 8 * std::size_t{x};
      const __m256i packed = _mm256_permute4x64_epi64(
          _mm256_packus_epi16(rgba_quads_avx2(pa, pb), rgba_quads_avx2(pa + 32, pb + 32)), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * std::size_t{x}), packed);
    }
  }
  return x;
}
#endif

#ifdef QUORREL_SCALE_AVX2
// rgba_quads_avx2 on sixteen RGBA pixels of two rows: eight output pixels, two a 128-bit
// lane.
__attribute__((target("avx512f,avx512bw"))) inline __m512i rgba_quads_avx512(const uint8_t* pa, const uint8_t* pb) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i va = _mm512_loadu_si512(pa);
  const __m512i vb = _mm512_loadu_si512(pb);
  const __m512i lo = _mm512_add_epi16(_mm512_unpacklo_epi8(va, zero), _mm512_unpacklo_epi8(vb, zero));
  const __m512i hi = _mm512_add_epi16(_mm512_unpackhi_epi8(va, zero), _mm512_unpackhi_epi8(vb, zero));
  // The zero-masked forms with every lane on: GCC 12 warns about the plain ones.
  const __mmask8 all = 0xFF;
  return _mm512_srli_epi16(
      _mm512_add_epi16(_mm512_maskz_unpacklo_epi64(all, lo, hi), _mm512_maskz_unpackhi_epi64(all, lo, hi)), 2);
}

// The four-channel wide part of shrink2_row, 16 output pixels a step; answers how far it got.
__attribute__((target("avx512f,avx512bw"))) uint32_t shrink2_rgba_avx512(const uint8_t* a, const uint8_t* b,
                                                                         uint8_t* out, uint32_t dw) {
  // The pack works per 128-bit lane: lane L holds output pixels 2 L, 2 L + 1 and 8 + 2 L,
  // 9 + 2 L; put the pairs back in order.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  uint32_t x = 0;
  for (; x + 16 <= dw; x += 16) {
    const uint8_t* pa = a + 8 * std::size_t{x};
    const uint8_t* pb = b + 8 * std::size_t{x};
    const __m512i packed = _mm512_packus_epi16(rgba_quads_avx512(pa, pb), rgba_quads_avx512(pa + 64, pb + 64));
    _mm512_storeu_si512(out + 4 * std::size_t{x}, _mm512_maskz_permutexvar_epi64(0xFF, order, packed));
  }
  return x;
}
#endif

// k = 2 is by far the most frequent ratio; four bytes summed fit 16 bits and / 4 is a shift.
template <uint32_t C>
void shrink2_row(const uint8_t* a, const uint8_t* b, uint8_t* out, uint32_t dw, uint32_t c) {
  const uint32_t ch = C ? C : c;
  uint32_t x = 0;
#ifdef QUORREL_SCALE_AVX2
  if constexpr (C == 4) {
    if (have_avx512bw()) x = shrink2_rgba_avx512(a, b, out, dw);
  }
  if constexpr (C == 1 || C == 4) {
    if (detail::use_avx2()) {
      x += shrink2_avx2<C>(a + 2 * C * std::size_t{x}, b + 2 * C * std::size_t{x}, out + C * std::size_t{x}, dw - x);
    }
  }
#endif
#ifdef QUORREL_SCALE_SSE2
  if constexpr (C == 1) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    for (; x + 16 <= dw; x += 16) {
      const uint8_t* pa = a + 2 * std::size_t{x};
      const uint8_t* pb = b + 2 * std::size_t{x};
      auto pairs = [&](const uint8_t* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm_add_epi16(_mm_and_si128(v, low), _mm_srli_epi16(v, 8));
      };
      const __m128i s0 = _mm_srli_epi16(_mm_add_epi16(pairs(pa), pairs(pb)), 2);
      const __m128i s1 = _mm_srli_epi16(_mm_add_epi16(pairs(pa + 16), pairs(pb + 16)), 2);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(s0, s1));
    }
  } else if constexpr (C == 4) {
    const __m128i zero = _mm_setzero_si128();
    for (; x + 4 <= dw; x += 4) {
      const uint8_t* pa = a + 8 * std::size_t{x};
      const uint8_t* pb = b + 8 * std::size_t{x};
      // Four pixels of one row pair: column sums of pixels 0..3, then neighbours added.
      auto half = [&](std::size_t off) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + off));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + off));
        const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
        const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
        return _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi)), 2);
      };
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{x}), _mm_packus_epi16(half(0), half(16)));
    }
  }
#endif
  for (; x < dw; ++x) {
    const uint8_t* pa = a + std::size_t{x} * 2 * ch;
    const uint8_t* pb = b + std::size_t{x} * 2 * ch;
    uint8_t* o = out + std::size_t{x} * ch;
    for (uint32_t k = 0; k < ch; ++k) {
      o[k] = static_cast<uint8_t>((pa[k] + pa[ch + k] + pb[k] + pb[ch + k]) >> 2);
    }
  }
}

// Any k: column sums of the k rows first, then k neighbouring sums per output byte.
template <class Acc>
void shrink_rows(std::span<const uint8_t> src, std::vector<uint8_t>& out, uint32_t sw, uint32_t channels, uint32_t dw,
                 uint32_t dh, uint32_t k) {
  const std::size_t src_stride = std::size_t{sw} * channels;
  const std::size_t dst_stride = std::size_t{dw} * channels;
  const Acc area = static_cast<Acc>(k) * k;
  const bool pow2 = (area & (area - 1)) == 0;
  unsigned shift = 0;
  while (pow2 && (Acc{1} << shift) < area) ++shift;
  for_row_blocks(dh, [&](std::size_t y_begin, std::size_t y_end) {
    std::vector<Acc> col(src_stride);
    for (std::size_t y = y_begin; y < y_end; ++y) {
      std::fill(col.begin(), col.end(), Acc{0});
      for (uint32_t r = 0; r < k; ++r) {
        const uint8_t* s = src.data() + (y * k + r) * src_stride;
        for (std::size_t i = 0; i < src_stride; ++i) col[i] += s[i];
      }
      uint8_t* o = out.data() + y * dst_stride;
      for (uint32_t x = 0; x < dw; ++x) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
          Acc sum = 0;
          const Acc* p = col.data() + (std::size_t{x} * k) * channels + ch;
          for (uint32_t j = 0; j < k; ++j) sum += p[std::size_t{j} * channels];
          o[std::size_t{x} * channels + ch] = static_cast<uint8_t>(pow2 ? sum >> shift : sum / area);
        }
      }
    }
  });
}

#ifdef QUORREL_SCALE_AVX2
// col[i] += s[i] for 16-bit column sums, 32 (AVX-512) or 16 (AVX2) bytes a step; answers
// how far it got.
__attribute__((target("avx512f,avx512bw"))) std::size_t add_row16_avx512(uint16_t* col, const uint8_t* s,
                                                                         std::size_t n) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512i bytes = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
    _mm512_storeu_si512(col + i, _mm512_add_epi16(_mm512_loadu_si512(col + i), bytes));
  }
  return i;
}

QUORREL_AVX2 std::size_t add_row16_avx2(uint16_t* col, const uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i bytes = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    const __m256i sums = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + i)), bytes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(col + i), sums);
  }
  return i;
}
#endif

#ifdef QUORREL_SCALE_AVX2
// Sums of neighbouring pixels of four 16-bit channels, in place: p[i] = p[2 i] + p[2 i + 1]
// for pixels i < n, eight a step (each step reads pixels 2 i .. 2 i + 15, all at or beyond
// any it writes). Answers how far it got.
__attribute__((target("avx512f,avx512bw"))) std::size_t fold_pairs4_avx512(uint16_t* p, std::size_t n) {
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i a = _mm512_loadu_si512(p + 8 * i);
    const __m512i b = _mm512_loadu_si512(p + 8 * i + 32);
    const __m512i sums = _mm512_add_epi16(_mm512_permutex2var_epi64(a, even, b), _mm512_permutex2var_epi64(a, odd, b));
    _mm512_storeu_si512(p + 4 * i, sums);
  }
  return i;
}
#endif

// The same for any machine.
void fold_pairs4(uint16_t* p, std::size_t n) {
  std::size_t i = 0;
#ifdef QUORREL_SCALE_AVX2
  if (have_avx512bw()) i = fold_pairs4_avx512(p, n);
#endif
  for (; i < n; ++i) {
    for (std::size_t c = 0; c < 4; ++c) p[4 * i + c] = static_cast<uint16_t>(p[8 * i + c] + p[8 * i + 4 + c]);
  }
}

void add_row16(uint16_t* col, const uint8_t* s, std::size_t n) {
  std::size_t i = 0;
#ifdef QUORREL_SCALE_AVX2
  if (have_avx512bw()) {
    i = add_row16_avx512(col, s, n);
  } else if (detail::use_avx2()) {
    i = add_row16_avx2(col, s, n);
  }
#endif
  for (; i < n; ++i) col[i] = static_cast<uint16_t>(col[i] + s[i]);
}

// shrink_rows for k up to 16, whose block sums (at most 16 * 16 * 255) fit 16 bits: the
// same sums, with the column sums added 32 bytes a step. C and K are the channel count
// and the factor when known at compile time (0: read them).
template <uint32_t C, uint32_t K>
void shrink_rows16(std::span<const uint8_t> src, std::vector<uint8_t>& out, uint32_t sw, uint32_t channels,
                   uint32_t dw, uint32_t dh, uint32_t k_any) {
  const uint32_t ch = C ? C : channels;
  const uint32_t k = K ? K : k_any;
  const std::size_t src_stride = std::size_t{sw} * ch;
  const std::size_t dst_stride = std::size_t{dw} * ch;
  const uint32_t area = k * k;
  const bool pow2 = (area & (area - 1)) == 0;
  unsigned shift = 0;
  while (pow2 && (1u << shift) < area) ++shift;
  for_row_blocks(dh, [&](std::size_t y_begin, std::size_t y_end) {
    thread_local std::vector<uint16_t> kept_col;
    std::vector<uint16_t>& col = kept_col;
    col.resize(src_stride);
    for (std::size_t y = y_begin; y < y_end; ++y) {
      const uint8_t* first = src.data() + y * k * src_stride;
      std::copy(first, first + src_stride, col.begin());
      for (uint32_t r = 1; r < k; ++r) add_row16(col.data(), first + r * src_stride, src_stride);
      uint8_t* o = out.data() + y * dst_stride;
      if constexpr (C == 4 && (K == 4 || K == 8)) {
        // Pairs of pixels summed, then pairs of pairs...: the same integer sums.
        for (std::size_t n = std::size_t{dw} * K / 2; n >= dw; n /= 2) fold_pairs4(col.data(), n);
        constexpr unsigned kShift = K == 4 ? 4 : 6;
        const uint16_t* __restrict sums = col.data();
        uint8_t* __restrict bytes = o;
        for (std::size_t i = 0; i < dst_stride; ++i) bytes[i] = static_cast<uint8_t>(sums[i] >> kShift);
        continue;
      }
      for (uint32_t x = 0; x < dw; ++x) {
        const uint16_t* p = col.data() + std::size_t{x} * k * ch;
        for (uint32_t c = 0; c < ch; ++c) {
          uint32_t sum = 0;
          for (uint32_t j = 0; j < k; ++j) sum += p[std::size_t{j} * ch + c];
          o[std::size_t{x} * ch + c] = static_cast<uint8_t>(pow2 ? sum >> shift : sum / area);
        }
      }
    }
  });
}

void shrink(std::span<const uint8_t> src, uint32_t sw, uint32_t channels, uint32_t dw, uint32_t dh, uint32_t k,
            std::size_t out_size, std::vector<uint8_t>& out) {
  out.resize(out_size);
  if (k == 2) {
    const std::size_t src_stride = std::size_t{sw} * channels;
    const std::size_t dst_stride = std::size_t{dw} * channels;
    with_channels(channels, [&](auto tag) {
      constexpr uint32_t C = decltype(tag)::value;
      for_row_blocks(dh, [&](std::size_t y_begin, std::size_t y_end) {
        for (std::size_t y = y_begin; y < y_end; ++y) {
          const uint8_t* a = src.data() + 2 * y * src_stride;
          shrink2_row<C>(a, a + src_stride, out.data() + y * dst_stride, dw, channels);
        }
      });
    });
  } else if (k <= 16) {
    with_channels(channels, [&](auto tag) {
      constexpr uint32_t C = decltype(tag)::value;
      if (k == 4) {
        shrink_rows16<C, 4>(src, out, sw, channels, dw, dh, k);
      } else if (k == 8) {
        shrink_rows16<C, 8>(src, out, sw, channels, dw, dh, k);
      } else {
        shrink_rows16<C, 0>(src, out, sw, channels, dw, dh, k);
      }
    });
  } else if (uint64_t{k} * k * 255 <= std::numeric_limits<uint32_t>::max()) {
    shrink_rows<uint32_t>(src, out, sw, channels, dw, dh, k);
  } else {
    // Blocks too large for a 32-bit sum (k above 4104) would wrap around.
    shrink_rows<uint64_t>(src, out, sw, channels, dw, dh, k);
  }
}

// ---- exact two thirds ----------------------------------------------------------------

#ifdef QUORREL_SCALE_AVX2
// 24 source bytes to 16 output bytes a step (eight one-byte groups or two four-byte
// ones), each 128-bit half taking 12 bytes; answers how many groups it did.
template <uint32_t C>
QUORREL_AVX2 uint32_t two_thirds_avx2(const uint8_t* s, uint8_t* m, uint32_t groups) {
  constexpr uint32_t kGroupsPerStep = C == 1 ? 8 : 2;
  constexpr char Z = static_cast<char>(0x80);  // shuffle index that yields 0
  // Per half: the byte taken twice (s0 or s2) and the middle byte s1 of each output byte,
  // widened to 16 bits by the zero bytes.
  const __m256i doubled = C == 1 ? _mm256_setr_epi8(0, Z, 2, Z, 3, Z, 5, Z, 6, Z, 8, Z, 9, Z, 11, Z,
                                                    0, Z, 2, Z, 3, Z, 5, Z, 6, Z, 8, Z, 9, Z, 11, Z)
                                 : _mm256_setr_epi8(0, Z, 1, Z, 2, Z, 3, Z, 8, Z, 9, Z, 10, Z, 11, Z,
                                                    0, Z, 1, Z, 2, Z, 3, Z, 8, Z, 9, Z, 10, Z, 11, Z);
  const __m256i middle = C == 1 ? _mm256_setr_epi8(1, Z, 1, Z, 4, Z, 4, Z, 7, Z, 7, Z, 10, Z, 10, Z,
                                                   1, Z, 1, Z, 4, Z, 4, Z, 7, Z, 7, Z, 10, Z, 10, Z)
                                : _mm256_setr_epi8(4, Z, 5, Z, 6, Z, 7, Z, 4, Z, 5, Z, 6, Z, 7, Z,
                                                   4, Z, 5, Z, 6, Z, 7, Z, 4, Z, 5, Z, 6, Z, 7, Z);
  const __m256i third = _mm256_set1_epi16(21846);
  const std::size_t len = std::size_t{groups} * 3 * C;
  uint32_t g = 0;
  // The upper half loads 16 bytes from offset 12, so 28 bytes must be there.
  for (; std::size_t{g} * 3 * C + 28 <= len; g += kGroupsPerStep) {
    const uint8_t* p = s + std::size_t{g} * 3 * C;
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    const __m256i twice = _mm256_shuffle_epi8(v, doubled);
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(twice, twice), _mm256_shuffle_epi8(v, middle));
    const __m256i q = _mm256_mulhi_epu16(sum, third);  // div3
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(q, q), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(m + std::size_t{g} * 2 * C), _mm256_castsi256_si128(packed));
  }
  return g;
}
#endif

template <uint32_t C>
void two_thirds_row(const uint8_t* s, uint8_t* m, uint32_t groups, uint32_t c) {
  const uint32_t ch = C ? C : c;
  uint32_t g = 0;
#ifdef QUORREL_SCALE_AVX2
  if constexpr (C == 1 || C == 4) {
    if (detail::use_avx2()) g = two_thirds_avx2<C>(s, m, groups);
  }
#endif
  for (; g < groups; ++g) {
    const uint8_t* p = s + std::size_t{g} * 3 * ch;
    uint8_t* o = m + std::size_t{g} * 2 * ch;
    for (uint32_t k = 0; k < ch; ++k) {
      const uint16_t s0 = p[k], s1 = p[ch + k], s2 = p[2 * ch + k];
      o[k] = static_cast<uint8_t>(div3(static_cast<uint16_t>(2 * s0 + s1)));
      o[ch + k] = static_cast<uint8_t>(div3(static_cast<uint16_t>(s1 + 2 * s2)));
    }
  }
}

// Both output rows of one group of three intermediate rows.
void two_thirds_rows(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, uint8_t* o0, uint8_t* o1,
                     std::size_t n) {
  std::size_t i = 0;
#ifdef QUORREL_SCALE_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128i third = _mm_set1_epi16(21846);
  auto thirds = [&](__m128i twice, __m128i once) {
    return _mm_mulhi_epu16(_mm_add_epi16(_mm_add_epi16(twice, twice), once), third);  // div3
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + i));
    const __m128i alo = _mm_unpacklo_epi8(a, zero), ahi = _mm_unpackhi_epi8(a, zero);
    const __m128i blo = _mm_unpacklo_epi8(b, zero), bhi = _mm_unpackhi_epi8(b, zero);
    const __m128i clo = _mm_unpacklo_epi8(c, zero), chi = _mm_unpackhi_epi8(c, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + i), _mm_packus_epi16(thirds(alo, blo), thirds(ahi, bhi)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + i), _mm_packus_epi16(thirds(clo, blo), thirds(chi, bhi)));
  }
#endif
  for (; i < n; ++i) {
    o0[i] = static_cast<uint8_t>(div3(static_cast<uint16_t>(2 * r0[i] + r1[i])));
    o1[i] = static_cast<uint8_t>(div3(static_cast<uint16_t>(r1[i] + 2 * r2[i])));
  }
}

void two_thirds(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw,
                std::size_t out_size, std::vector<uint8_t>& out) {
  const std::size_t src_stride = std::size_t{sw} * channels;
  const std::size_t dst_stride = std::size_t{dw} * channels;
  const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(dst_stride * sh);
  uint8_t* const mid = buffer.get();
  with_channels(channels, [&](auto tag) {
    constexpr uint32_t C = decltype(tag)::value;
    for_row_blocks(sh, [&](std::size_t y_begin, std::size_t y_end) {
      for (std::size_t y = y_begin; y < y_end; ++y) {
        two_thirds_row<C>(src.data() + y * src_stride, mid + y * dst_stride, sw / 3, channels);
      }
    });
  });
  out.resize(out_size);
  for_row_blocks(sh / 3, [&](std::size_t g_begin, std::size_t g_end) {
    for (std::size_t g = g_begin; g < g_end; ++g) {
      const uint8_t* r0 = mid + 3 * g * dst_stride;
      const uint8_t* r1 = r0 + dst_stride;
      const uint8_t* r2 = r1 + dst_stride;
      uint8_t* o0 = out.data() + 2 * g * dst_stride;
      two_thirds_rows(r0, r1, r2, o0, o0 + dst_stride, dst_stride);
    }
  });
}

// ---- whole-number enlargement --------------------------------------------------------

struct Tap {
  uint32_t i0;
  uint32_t i1;
  uint16_t f;  // weight of i1, out of 256
};

std::vector<Tap> enlarge_taps(uint32_t src_len, uint32_t dst_len, uint32_t k) {
  std::vector<Tap> taps(dst_len);
  for (uint32_t x = 0; x < dst_len; ++x) {
    const int64_t q = static_cast<int64_t>((uint64_t{x} * 256 + 128) / k) - 128;
    const uint64_t p = q < 0 ? 0 : static_cast<uint64_t>(q);
    const uint32_t i0 = static_cast<uint32_t>(std::min<uint64_t>(src_len - 1, p / 256));
    taps[x] = Tap{i0, std::min(src_len - 1, i0 + 1), static_cast<uint16_t>(p % 256)};
  }
  return taps;
}

// For k = 2 the taps alternate between weights 64 and 192, so (192 a + 64 b) >> 8 is
// (3 a + b) >> 2; the first and last output repeat the edge pixel.
#ifdef QUORREL_SCALE_AVX2
// The inner pairs of a three-channel row, four source pairs (24 output bytes) a step: the
// blends byte by byte, then their three-byte groups interleaved. Answers how many pairs
// it did.
QUORREL_AVX2 uint32_t enlarge2_rgb_avx2(const uint8_t* s, uint8_t* o, uint32_t sw) {
  constexpr char Z = static_cast<char>(0x80);
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo_first = _mm_setr_epi8(0, 1, 2, Z, Z, Z, 3, 4, 5, Z, Z, Z, 6, 7, 8, Z);
  const __m128i hi_first = _mm_setr_epi8(Z, Z, Z, 0, 1, 2, Z, Z, Z, 3, 4, 5, Z, Z, Z, 6);
  const __m128i lo_rest = _mm_setr_epi8(Z, Z, 9, 10, 11, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
  const __m128i hi_rest = _mm_setr_epi8(7, 8, Z, Z, Z, 9, 10, 11, Z, Z, Z, Z, Z, Z, Z, Z);
  uint32_t i = 0;
  // Each step reads sixteen bytes from pixel i on: pixel i + 5 must still be in the row.
  for (; i + 6 <= sw; i += 4) {
    const uint8_t* a = s + 3 * std::size_t{i};
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_srli_si128(va, 3);
    auto blend = [&](__m128i x, __m128i y) QUORREL_AVX2 {  // (3x + y) >> 2, sixteen bytes
      const __m128i xl = _mm_unpacklo_epi8(x, zero), xh = _mm_unpackhi_epi8(x, zero);
      const __m128i yl = _mm_unpacklo_epi8(y, zero), yh = _mm_unpackhi_epi8(y, zero);
      const __m128i l = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(xl, _mm_add_epi16(xl, xl)), yl), 2);
      const __m128i h = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(xh, _mm_add_epi16(xh, xh)), yh), 2);
      return _mm_packus_epi16(l, h);
    };
    const __m128i first = blend(va, vb);   // output pixels 2j + 1
    const __m128i second = blend(vb, va);  // output pixels 2j + 2
    uint8_t* d = o + 3 * (2 * std::size_t{i} + 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_or_si128(_mm_shuffle_epi8(first, lo_first), _mm_shuffle_epi8(second, hi_first)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16),
                     _mm_or_si128(_mm_shuffle_epi8(first, lo_rest), _mm_shuffle_epi8(second, hi_rest)));
  }
  return i;
}
#endif

#ifdef QUORREL_SCALE_AVX2

// Every inner output pixel of a doubled row is (3 near + far) >> 2 of the two source
// pixels around it, near being the closer one. Per step, 16 source pairs (32 output
// pixels, 96 bytes) from one 64-byte load: a byte permute lays out (near, far) pairs,
// a multiply-add with (3, 1) sums them, a shift and a narrowing give the bytes.
struct Enlarge2RgbIndex {
  std::array<std::array<uint8_t, 64>, 3> pairs;
};

constexpr Enlarge2RgbIndex enlarge2_rgb_index() {
  Enlarge2RgbIndex ix{};
  for (int v = 0; v < 3; ++v) {
    for (int t = 0; t < 32; ++t) {
      const int q = 32 * v + t;  // output byte from the first inner pixel on
      const int m = q / 3, c = q % 3, j = m / 2;
      const int near = m % 2 == 0 ? j : j + 1, far = m % 2 == 0 ? j + 1 : j;
      ix.pairs[v][2 * t] = static_cast<uint8_t>(3 * near + c);
      ix.pairs[v][2 * t + 1] = static_cast<uint8_t>(3 * far + c);
    }
  }
  return ix;
}

// Answers how many pairs it did.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint32_t enlarge2_rgb_vbmi(const uint8_t* s, uint8_t* o,
                                                                                   uint32_t sw) {
  alignas(64) static constexpr Enlarge2RgbIndex kIndex = enlarge2_rgb_index();
  const __m512i i0 = _mm512_load_si512(kIndex.pairs[0].data());
  const __m512i i1 = _mm512_load_si512(kIndex.pairs[1].data());
  const __m512i i2 = _mm512_load_si512(kIndex.pairs[2].data());
  const __m512i weights = _mm512_set1_epi16(0x0103);  // 3 for the near byte, 1 for the far one
  uint32_t i = 0;
  // Each step reads 64 bytes from pixel i on: 3 i + 64 bytes must lie in the row.
  for (; 3 * std::size_t{i} + 64 <= 3 * std::size_t{sw}; i += 16) {
    const __m512i v = _mm512_loadu_si512(s + 3 * std::size_t{i});
    uint8_t* d = o + 3 * (2 * std::size_t{i} + 1);
    auto part = [&](__m512i index) __attribute__((target("avx512f,avx512bw,avx512vbmi"))) {
      // The zero-masked forms with every lane on: the plain ones start from an undefined
      // register, which GCC 12 warns about.
      const __m512i sums = _mm512_maddubs_epi16(_mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, v), weights);
      return _mm512_maskz_cvtepi16_epi8(~__mmask32{0}, _mm512_srli_epi16(sums, 2));
    };
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), part(i0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), part(i1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 64), part(i2));
  }
  return i;
}
#endif

#ifdef QUORREL_SCALE_SSE2
// (3 x + y) >> 2 for sixteen bytes.
inline __m128i three_one(__m128i x, __m128i y) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i xl = _mm_unpacklo_epi8(x, zero), xh = _mm_unpackhi_epi8(x, zero);
  const __m128i yl = _mm_unpacklo_epi8(y, zero), yh = _mm_unpackhi_epi8(y, zero);
  const __m128i l = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(xl, _mm_add_epi16(xl, xl)), yl), 2);
  const __m128i h = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(xh, _mm_add_epi16(xh, xh)), yh), 2);
  return _mm_packus_epi16(l, h);
}

// The inner pairs of a one- or four-channel row, sixteen bytes of pairs a step (the
// blends of pixel i with pixel i + 1, interleaved). Answers how many pairs it did.
template <uint32_t C>
uint32_t enlarge2_sse2(const uint8_t* s, uint8_t* o, uint32_t sw) {
  constexpr uint32_t kPairs = 16 / C;
  uint32_t i = 0;
  // Reads sixteen bytes from pixel i + 1 on.
  for (; i + kPairs + 1 <= sw; i += kPairs) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + std::size_t{i} * C));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + (std::size_t{i} + 1) * C));
    const __m128i first = three_one(a, b), second = three_one(b, a);
    uint8_t* d = o + (2 * std::size_t{i} + 1) * C;
    if constexpr (C == 1) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(first, second));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi8(first, second));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi32(first, second));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi32(first, second));
    }
  }
  return i;
}
#endif

template <uint32_t C>
void enlarge2_row(const uint8_t* s, uint8_t* o, uint32_t sw, uint32_t c) {
  const uint32_t ch = C ? C : c;
  for (uint32_t k = 0; k < ch; ++k) o[k] = s[k];
  uint32_t first = 0;
#ifdef QUORREL_SCALE_AVX2
  if constexpr (C == 3) {
    if (have_vbmi()) first = enlarge2_rgb_vbmi(s, o, sw);
    if (detail::use_avx2()) first += enlarge2_rgb_avx2(s + 3 * std::size_t{first}, o + 6 * std::size_t{first}, sw - first);
  }
#endif
#ifdef QUORREL_SCALE_SSE2
  if constexpr (C == 1 || C == 4) first = enlarge2_sse2<C>(s, o, sw);
#endif
  for (uint32_t i = first; i + 1 < sw; ++i) {
    const uint8_t* a = s + std::size_t{i} * ch;
    uint8_t* d = o + (2 * std::size_t{i} + 1) * ch;
    for (uint32_t k = 0; k < ch; ++k) {
      const uint16_t va = a[k], vb = a[ch + k];
      d[k] = static_cast<uint8_t>((3 * va + vb) >> 2);
      d[ch + k] = static_cast<uint8_t>((va + 3 * vb) >> 2);
    }
  }
  const uint8_t* last = s + (std::size_t{sw} - 1) * ch;
  uint8_t* d = o + (2 * std::size_t{sw} - 1) * ch;
  for (uint32_t k = 0; k < ch; ++k) d[k] = last[k];
}

// The horizontal taps of a k-fold enlargement repeat with the source pixel: output
// h + k i + j blends source pixels i and i + 1 with weight f_j, for j < k, where h is
// the first output past the left edge; outputs left of h repeat the first pixel and
// those right of the last pair repeat the last one (their taps clamp to one pixel).
struct EnlargeRun {
  uint32_t h;
  std::vector<uint16_t> f;
};

EnlargeRun enlarge_run(uint32_t k) {
  EnlargeRun run{k / 2, std::vector<uint16_t>(k)};
  for (uint32_t j = 0; j < k; ++j) {
    run.f[j] = static_cast<uint16_t>((256 * uint64_t{run.h + j} + 128) / k - 128);
  }
  return run;
}

#ifdef QUORREL_SCALE_AVX2
// The inner pairs of a four-channel row enlarged K times (K 4 or 8, whose weights are all
// even), 16 output pixels (16 / K pairs) a step: each output pixel's two source pixels
// gathered by a 32-bit permute from one load of up to 64 bytes, their bytes interleaved and weighed
// by one multiply-add with the halved weights, exactly (wa a + wb b) >> 8 as
// (wa/2 a + wb/2 b) >> 7. Writes from d on; answers how many pairs it did.
template <uint32_t K>
__attribute__((target("avx512f,avx512bw"))) uint32_t enlarge_rgba_avx512(const uint8_t* s, uint8_t* d, uint32_t sw,
                                                                         const uint16_t* f) {
  static_assert(K == 4 || K == 8);
  constexpr uint32_t kPairs = 16 / K;
  alignas(64) uint32_t near_index[16], far_index[16];
  alignas(64) uint16_t low_weights[32], high_weights[32];
  for (uint32_t o = 0; o < 16; ++o) {
    near_index[o] = o / K;
    far_index[o] = o / K + 1;
  }
  // Unpacking works per 128-bit lane: its low half holds output pixels 4 L and 4 L + 1,
  // its high half 4 L + 2 and 4 L + 3; each byte pair takes its pixel's weights.
  for (uint32_t lane = 0; lane < 4; ++lane) {
    for (uint32_t b = 0; b < 8; ++b) {
      const uint32_t low_pixel = (4 * lane + b / 4) % K, high_pixel = (4 * lane + 2 + b / 4) % K;
      low_weights[8 * lane + b] = static_cast<uint16_t>(f[low_pixel] / 2 << 8 | (256 - f[low_pixel]) / 2);
      high_weights[8 * lane + b] = static_cast<uint16_t>(f[high_pixel] / 2 << 8 | (256 - f[high_pixel]) / 2);
    }
  }
  const __m512i near = _mm512_load_si512(near_index), far = _mm512_load_si512(far_index);
  const __m512i wlo = _mm512_load_si512(low_weights), whi = _mm512_load_si512(high_weights);
  uint32_t i = 0;
  // Reads up to 16 pixels from pixel i on, no further than the row's end; the zero-masked
  // permutes with every lane on avoid GCC 12's warning about the plain ones.
  for (; i + kPairs + 1 <= sw; i += kPairs) {
    const __mmask16 in_row = sw - i >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (sw - i)) - 1);
    const __m512i v = _mm512_maskz_loadu_epi32(in_row, s + 4 * std::size_t{i});
    const __m512i a = _mm512_maskz_permutexvar_epi32(0xFFFF, near, v);
    const __m512i b = _mm512_maskz_permutexvar_epi32(0xFFFF, far, v);
    const __m512i lo = _mm512_srli_epi16(_mm512_maddubs_epi16(_mm512_unpacklo_epi8(a, b), wlo), 7);
    const __m512i hi = _mm512_srli_epi16(_mm512_maddubs_epi16(_mm512_unpackhi_epi8(a, b), whi), 7);
    _mm512_storeu_si512(d + 4 * K * std::size_t{i}, _mm512_packus_epi16(lo, hi));
  }
  return i;
}
#endif

// K is the factor when it is known at compile time (0: read k).
template <uint32_t C, uint32_t K>
void enlarge_row(const uint8_t* s, uint8_t* o, uint32_t sw, uint32_t dw, uint32_t k_any, const EnlargeRun& run,
                 uint32_t c) {
  const uint32_t ch = C ? C : c;
  const uint32_t k = K ? K : k_any;
  const uint16_t* f = run.f.data();
  uint8_t* d = o;
  for (uint32_t x = 0; x < run.h; ++x, d += ch) std::memcpy(d, s, ch);
  uint32_t first = 0;
#ifdef QUORREL_SCALE_AVX2
  if constexpr (C == 4 && (K == 4 || K == 8)) {
    if (have_avx512bw()) {
      first = enlarge_rgba_avx512<K>(s, d, sw, f);
      d += std::size_t{first} * K * C;
    }
  }
#endif
  for (uint32_t i = first; i + 1 < sw; ++i) {
    const uint8_t* a = s + std::size_t{i} * ch;
    for (uint32_t j = 0; j < k; ++j, d += ch) {
      const uint16_t wb = f[j], wa = static_cast<uint16_t>(256 - wb);
      for (uint32_t m = 0; m < ch; ++m) d[m] = static_cast<uint8_t>((wa * a[m] + wb * a[ch + m]) >> 8);
    }
  }
  const uint8_t* last = s + (std::size_t{sw} - 1) * ch;
  for (uint8_t* end = o + std::size_t{dw} * ch; d < end; d += ch) std::memcpy(d, last, ch);
}

#ifdef QUORREL_SCALE_AVX2
QUORREL_AVX2 std::size_t blend_rows_avx2(const uint8_t* a, const uint8_t* b, uint8_t* o, std::size_t n, uint16_t wa,
                                         uint16_t wb) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weight_a = _mm256_set1_epi16(static_cast<short>(wa));
  const __m256i weight_b = _mm256_set1_epi16(static_cast<short>(wb));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(va, zero), weight_a),
                                                          _mm256_mullo_epi16(_mm256_unpacklo_epi8(vb, zero), weight_b)),
                                         8);
    const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(va, zero), weight_a),
                                                          _mm256_mullo_epi16(_mm256_unpackhi_epi8(vb, zero), weight_b)),
                                         8);
    // Unpack and pack both work per 128-bit half, so the bytes come back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), _mm256_packus_epi16(lo, hi));
  }
  return i;
}
#endif

#ifdef QUORREL_SCALE_AVX2
// With an even weight the blend is (wa/2 a + wb/2 b) >> 7: both halves fit a signed byte
// (f is neither 0 nor 256) and their sum times 255 fits a signed 16-bit lane, so one
// multiply-add of the interleaved bytes makes each sum exactly, 64 bytes a step.
// Unpacking and packing both work per 128-bit lane, so the bytes come back in order.
__attribute__((target("avx512f,avx512bw"))) inline __m512i blend_even_avx512(const uint8_t* a, const uint8_t* b,
                                                                             __m512i weights) {
  const __m512i va = _mm512_loadu_si512(a);
  const __m512i vb = _mm512_loadu_si512(b);
  const __m512i lo = _mm512_srli_epi16(_mm512_maddubs_epi16(_mm512_unpacklo_epi8(va, vb), weights), 7);
  const __m512i hi = _mm512_srli_epi16(_mm512_maddubs_epi16(_mm512_unpackhi_epi8(va, vb), weights), 7);
  return _mm512_packus_epi16(lo, hi);
}

__attribute__((target("avx512f,avx512bw"))) std::size_t blend_rows_even_avx512(const uint8_t* a, const uint8_t* b,
                                                                               uint8_t* o, std::size_t n,
                                                                               uint16_t wa, uint16_t wb) {
  const __m512i weights = _mm512_set1_epi16(static_cast<short>((wb / 2) << 8 | (wa / 2)));
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) _mm512_storeu_si512(o + i, blend_even_avx512(a + i, b + i, weights));
  return i;
}

// The same, each blended byte then replaced by map[byte] before it is stored.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t blend_rows_even_mapped_vbmi(
    const uint8_t* a, const uint8_t* b, uint8_t* o, std::size_t n, uint16_t wa, uint16_t wb, const uint8_t* map) {
  const __m512i weights = _mm512_set1_epi16(static_cast<short>((wb / 2) << 8 | (wa / 2)));
  const __m512i t0 = _mm512_loadu_si512(map);
  const __m512i t1 = _mm512_loadu_si512(map + 64);
  const __m512i t2 = _mm512_loadu_si512(map + 128);
  const __m512i t3 = _mm512_loadu_si512(map + 192);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = blend_even_avx512(a + i, b + i, weights);
    const __m512i low = _mm512_permutex2var_epi8(t0, v, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, v, t3);
    _mm512_storeu_si512(o + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high));
  }
  return i;
}

#endif

// One output row as the blend of two rows; 256 * 255 still fits 16 bits. With a map,
// every byte of the row is then replaced by map[byte].
void blend_rows(const uint8_t* a, const uint8_t* b, uint8_t* o, std::size_t n, uint16_t f,
                const std::array<uint8_t, 256>* map = nullptr) {
  const uint16_t wa = static_cast<uint16_t>(256 - f), wb = f;
  if (f == 0) {  // 256 a >> 8
    if (map != nullptr) {
      detail::map_bytes(*map, a, o, n);
    } else if (o != a) {
      std::memcpy(o, a, n);
    }
    return;
  }
  std::size_t i = 0;
  bool mapped = false;  // whether the bytes up to i are mapped already
#ifdef QUORREL_SCALE_AVX2
  if (f % 2 == 0 && map != nullptr && have_vbmi()) {
    i = blend_rows_even_mapped_vbmi(a, b, o, n, wa, wb, map->data());
    mapped = true;
  } else if (f % 2 == 0 && have_avx512bw()) {
    i = blend_rows_even_avx512(a, b, o, n, wa, wb);
  } else if (detail::use_avx2()) {
    i = blend_rows_avx2(a, b, o, n, wa, wb);
  }
#endif
  const std::size_t done = i;
  for (; i < n; ++i) {
    o[i] = static_cast<uint8_t>(static_cast<uint16_t>(wa * a[i] + wb * b[i]) >> 8);
  }
  if (map != nullptr) {
    const std::size_t from = mapped ? done : 0;
    detail::map_bytes(*map, o + from, o + from, n - from);
  }
}

// The horizontal pass of a k-fold enlargement: every source row to mid, dw * channels
// bytes a row.
void enlarge_horizontal(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t k,
                        uint8_t* mid) {
  const uint32_t dw = sw * k;
  const std::size_t src_stride = std::size_t{sw} * channels;
  const std::size_t dst_stride = std::size_t{dw} * channels;
  // A pass of fewer pixels than it is worth waking the workers for runs on the caller.
  const std::size_t work = std::size_t{dw} * sh;
  with_channels(channels, [&](auto tag) {
    constexpr uint32_t C = decltype(tag)::value;
    if (k == 2) {
      for_row_blocks(sh, work, 8, [&](std::size_t y_begin, std::size_t y_end) {
        for (std::size_t y = y_begin; y < y_end; ++y) {
          enlarge2_row<C>(src.data() + y * src_stride, mid + y * dst_stride, sw, channels);
        }
      });
    } else {
      const EnlargeRun run = enlarge_run(k);
      auto rows = [&](auto factor) {
        constexpr uint32_t K = decltype(factor)::value;
        for_row_blocks(sh, work, 8, [&](std::size_t y_begin, std::size_t y_end) {
          for (std::size_t y = y_begin; y < y_end; ++y) {
            enlarge_row<C, K>(src.data() + y * src_stride, mid + y * dst_stride, sw, dw, k, run, channels);
          }
        });
      };
      if (k == 4) {
        rows(std::integral_constant<uint32_t, 4>{});
      } else if (k == 8) {
        rows(std::integral_constant<uint32_t, 8>{});
      } else {
        rows(std::integral_constant<uint32_t, 0>{});
      }
    }
  });
}

// A k-fold enlargement in one pass over the output: each block of output rows makes the
// horizontally enlarged source rows it needs in two rows of its own (a source row shared
// with the block before is made twice), blends them into its output rows and, when asked,
// maps every finished row through `map` while it is still in the cache. Each output row
// blends two distinct rows or one row with itself, so the source row's parity names its slot.
void enlarge(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw, uint32_t dh,
             uint32_t k, std::size_t out_size, std::vector<uint8_t>& out,
             const std::array<uint8_t, 256>* map = nullptr) {
  const std::size_t src_stride = std::size_t{sw} * channels;
  const std::size_t dst_stride = std::size_t{dw} * channels;
  const std::vector<Tap> yt = enlarge_taps(sh, dh, k);
  const EnlargeRun run = enlarge_run(k);
  out.resize(out_size);
  uint8_t* const dst = out.data();
  with_channels(channels, [&](auto tag) {
    constexpr uint32_t C = decltype(tag)::value;
    auto horizontal = [&](const uint8_t* s, uint8_t* o) {
      switch (k) {
        case 2: enlarge2_row<C>(s, o, sw, channels); break;
        case 4: enlarge_row<C, 4>(s, o, sw, dw, k, run, channels); break;
        case 8: enlarge_row<C, 8>(s, o, sw, dw, k, run, channels); break;
        default: enlarge_row<C, 0>(s, o, sw, dw, k, run, channels); break;
      }
    };
    for_row_blocks(dh, out_size, 4, [&](std::size_t y_begin, std::size_t y_end) {
      thread_local std::vector<uint8_t> kept_slots;
      std::vector<uint8_t>& slots = kept_slots;
      slots.resize(2 * dst_stride);
      std::size_t held[2] = {kSizeMax, kSizeMax};
      auto source_row = [&](std::size_t r) -> const uint8_t* {
        uint8_t* slot = slots.data() + (r & 1) * dst_stride;
        if (held[r & 1] != r) {
          horizontal(src.data() + r * src_stride, slot);
          held[r & 1] = r;
        }
        return slot;
      };
      for (std::size_t y = y_begin; y < y_end; ++y) {
        const Tap t = yt[y];
        const uint8_t* a = source_row(t.i0);
        const uint8_t* b = source_row(t.i1);
        uint8_t* o = dst + y * dst_stride;
        blend_rows(a, b, o, dst_stride, t.f, map);
      }
    });
  });
}

// ---- fixed-point bilinear ------------------------------------------------------------

std::vector<Tap> bilinear_taps(uint32_t src_len, uint32_t dst_len) {
  std::vector<Tap> taps(dst_len);
  // q = floor((256 x + 128) * src / dst), stepped from column to column as quotient and
  // remainder: one division per call instead of one per column.
  const uint64_t step = uint64_t{256} * src_len;
  const uint64_t step_q = step / dst_len, step_r = step % dst_len;
  uint64_t q = uint64_t{128} * src_len / dst_len, r = uint64_t{128} * src_len % dst_len;
  for (uint32_t x = 0; x < dst_len; ++x) {
    const uint64_t p = q > 127 ? q - 128 : 0;
    const uint32_t i0 = static_cast<uint32_t>(std::min<uint64_t>(src_len - 1, p / 256));
    taps[x] = Tap{i0, std::min(src_len - 1, i0 + 1), static_cast<uint16_t>(p % 256)};
    q += step_q;
    r += step_r;
    if (r >= dst_len) {
      r -= dst_len;
      ++q;
    }
  }
  return taps;
}

// Taps of every output column, one array per field so the row loops read them densely.
struct ColumnTaps {
  std::vector<uint32_t> i0, i1;
  std::vector<uint16_t> f;
};

ColumnTaps column_taps(const std::vector<Tap>& taps) {
  ColumnTaps t;
  t.i0.reserve(taps.size());
  t.i1.reserve(taps.size());
  t.f.reserve(taps.size());
  for (const Tap& tap : taps) {
    t.i0.push_back(tap.i0);
    t.i1.push_back(tap.i1);
    t.f.push_back(tap.f);
  }
  return t;
}

// Horizontal weighting of one source row, kept exact: at most 256 * 255, which fits 16 bits.
template <uint32_t C>
void bilinear_h(const uint8_t* __restrict s, uint16_t* __restrict h, const ColumnTaps& xt, uint32_t c) {
  const uint32_t ch = C ? C : c;
  const std::size_t n = xt.f.size();
  const uint32_t* i0 = xt.i0.data();
  const uint32_t* i1 = xt.i1.data();
  const uint16_t* f = xt.f.data();
  for (std::size_t x = 0; x < n; ++x) {
    const uint8_t* a = s + std::size_t{i0[x]} * ch;
    const uint8_t* b = s + std::size_t{i1[x]} * ch;
    const uint32_t wb = f[x], wa = 256u - wb;
    for (uint32_t k = 0; k < ch; ++k) h[x * ch + k] = static_cast<uint16_t>(wa * a[k] + wb * b[k]);
  }
}

#ifdef QUORREL_SCALE_AVX2
// One-channel rows in blocks of eight outputs whose sources all lie within 16 bytes from
// the block's first source byte: a byte shuffle gathers them, two 16-bit multiplies weigh
// them. Blocks that do not fit (strong shrinking, the row's end) take the plain loop.
struct ShuffleBlocks {
  static constexpr uint32_t kPlain = 0xFFFFFFFFu;
  std::vector<uint32_t> base;
  std::vector<std::array<uint8_t, 16>> first, second;
  std::vector<std::array<uint16_t, 8>> weight_first, weight_second;
};

ShuffleBlocks shuffle_blocks(const ColumnTaps& xt, uint32_t sw) {
  ShuffleBlocks b;
  const std::size_t blocks = xt.f.size() / 8;
  b.base.assign(blocks, ShuffleBlocks::kPlain);
  b.first.resize(blocks);
  b.second.resize(blocks);
  b.weight_first.resize(blocks);
  b.weight_second.resize(blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::size_t x = 8 * k;
    const uint32_t base = xt.i0[x];
    if (xt.i1[x + 7] - base > 15 || uint64_t{base} + 16 > sw) continue;
    b.base[k] = base;
    for (std::size_t j = 0; j < 8; ++j) {
      b.first[k][2 * j] = static_cast<uint8_t>(xt.i0[x + j] - base);
      b.second[k][2 * j] = static_cast<uint8_t>(xt.i1[x + j] - base);
      b.first[k][2 * j + 1] = b.second[k][2 * j + 1] = 0x80;  // zero high byte
      b.weight_first[k][j] = static_cast<uint16_t>(256 - xt.f[x + j]);
      b.weight_second[k][j] = xt.f[x + j];
    }
  }
  return b;
}

QUORREL_AVX2 void bilinear_h1_avx2(const uint8_t* __restrict s, uint16_t* __restrict h, const ColumnTaps& xt,
                                   const ShuffleBlocks& b) {
  auto at = [](const auto& array) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(array.data())); };
  const std::size_t blocks = b.base.size();
  for (std::size_t k = 0; k < blocks; ++k) {
    if (b.base[k] == ShuffleBlocks::kPlain) {
      for (std::size_t x = 8 * k; x < 8 * k + 8; ++x) {
        h[x] = static_cast<uint16_t>((256u - xt.f[x]) * s[xt.i0[x]] + xt.f[x] * uint32_t{s[xt.i1[x]]});
      }
      continue;
    }
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + b.base[k]));
    const __m128i a = _mm_shuffle_epi8(window, at(b.first[k]));
    const __m128i c = _mm_shuffle_epi8(window, at(b.second[k]));
    const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(a, at(b.weight_first[k])), _mm_mullo_epi16(c, at(b.weight_second[k])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 8 * k), sum);
  }
  for (std::size_t x = 8 * blocks; x < xt.f.size(); ++x) {
    h[x] = static_cast<uint16_t>((256u - xt.f[x]) * s[xt.i0[x]] + xt.f[x] * uint32_t{s[xt.i1[x]]});
  }
}
#endif

// (wa h0 + wb h1) >> 16 in 16-bit lanes: with h = 256 hi + lo, the sum is 256 X + Y where
// X = wa hi0 + wb hi1 and Y = wa lo0 + wb lo1 are each at most 256 * 255, and
// (256 X + Y) >> 16 = (X + (Y >> 8)) >> 8 exactly.
inline void bilinear_v_body(const uint16_t* __restrict h0, const uint16_t* __restrict h1, uint8_t* __restrict o, std::size_t n,
                uint32_t f) {
  const uint16_t wa = static_cast<uint16_t>(256 - f), wb = static_cast<uint16_t>(f);
  for (std::size_t i = 0; i < n; ++i) {
    const uint16_t x = static_cast<uint16_t>(wa * (h0[i] >> 8) + wb * (h1[i] >> 8));
    const uint16_t y = static_cast<uint16_t>(wa * (h0[i] & 0xFF) + wb * (h1[i] & 0xFF));
    o[i] = static_cast<uint8_t>(static_cast<uint16_t>(x + (y >> 8)) >> 8);
  }
}

#ifdef QUORREL_SCALE_AVX2
// The same loop, vectorised by the compiler for wider registers.
QUORREL_AVX2 void bilinear_v_avx2(const uint16_t* __restrict h0, const uint16_t* __restrict h1,
                                  uint8_t* __restrict o, std::size_t n, uint32_t f) {
  bilinear_v_body(h0, h1, o, n, f);
}
#endif

void bilinear_v(const uint16_t* __restrict h0, const uint16_t* __restrict h1, uint8_t* __restrict o, std::size_t n,
                uint32_t f) {
#ifdef QUORREL_SCALE_AVX2
  if (detail::use_avx2()) return bilinear_v_avx2(h0, h1, o, n, f);
#endif
  bilinear_v_body(h0, h1, o, n, f);
}

// ---- triangle filter -----------------------------------------------------------------
//
// Every output sample is the weighted sum of its source samples in 32-bit floats, summed
// tap by tap from the left and rounded once. The loops below keep exactly that order of
// additions per sample, so vectorising them changes no byte.

// Contributions of the source samples to each output sample on one axis, every output
// with the same number of taps so that the loops have a fixed shape: output i reads
// `taps` samples from first[i] with the weights at weights[i * taps]. Zero weights at
// either end of a list are dropped, shorter lists padded with zeros (their window moved
// left where it would run past the end): a zero weight adds exactly +0 to a sum that is
// never negative, so the result is that of the full list.
struct TentTaps {
  uint32_t taps = 1;
  std::vector<uint32_t> first;
  std::vector<float> weights;
};

TentTaps tent_taps(uint32_t src_len, uint32_t dst_len) {
  const float ratio = static_cast<float>(src_len) / static_cast<float>(dst_len);
  const float scale = std::max(1.0f, ratio);
  const int64_t len = src_len;
  std::vector<uint32_t> start(dst_len);
  std::vector<std::size_t> offset(std::size_t{dst_len} + 1);
  std::vector<float> kept;
  std::vector<float> w;
  // Every list spans at most 2 * scale + 2 samples.
  const std::size_t most = static_cast<std::size_t>(std::min(2.0f * scale + 3.0f, static_cast<float>(src_len) + 1.0f));
  kept.reserve(std::size_t{dst_len} * most);
  w.reserve(most);
  uint32_t taps = 1;
  for (uint32_t i = 0; i < dst_len; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * ratio;
    const int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre - scale)), 0, len - 1);
    const int64_t right = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(centre + scale)), left + 1, len);
    const float at = centre - 0.5f;
    w.clear();
    float sum = 0.0f;
    for (int64_t j = left; j < right; ++j) {
      w.push_back(std::max(0.0f, 1.0f - std::abs(static_cast<float>(j) - at) / scale));
      sum += w.back();
    }
    if (sum > 0.0f) {
      for (float& v : w) v /= sum;
    }
    std::size_t lo = 0, hi = w.size();
    while (lo < hi && w[lo] == 0.0f) ++lo;
    while (hi > lo && w[hi - 1] == 0.0f) --hi;
    start[i] = static_cast<uint32_t>(left + static_cast<int64_t>(lo));
    offset[i] = kept.size();
    kept.insert(kept.end(), w.begin() + static_cast<std::ptrdiff_t>(lo), w.begin() + static_cast<std::ptrdiff_t>(hi));
    taps = std::max(taps, static_cast<uint32_t>(hi - lo));
  }
  offset[dst_len] = kept.size();
  TentTaps t;
  t.taps = taps;  // at most src_len: every list lies within the source
  t.first.resize(dst_len);
  t.weights.assign(std::size_t{dst_len} * taps, 0.0f);
  for (uint32_t i = 0; i < dst_len; ++i) {
    t.first[i] = std::min(start[i], src_len - taps);
    float* dst = t.weights.data() + std::size_t{i} * taps + (start[i] - t.first[i]);
    std::copy(kept.begin() + static_cast<std::ptrdiff_t>(offset[i]),
              kept.begin() + static_cast<std::ptrdiff_t>(offset[i + 1]), dst);
  }
  return t;
}

// Vertical pass of one output row: m[i] = sum over the taps of rows[t][i] * w[t], added
// from the first tap on (0 + p is p, so the sum starts with the first product). The rows
// are the source rows as floats, each converted once for all the output rows that read it.
inline void tent_vertical_first(const float* __restrict a, float wa, float* __restrict m, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) m[i] = a[i] * wa;
}

inline void tent_vertical_first2(const float* __restrict a, const float* __restrict b, float wa, float wb,
                                 float* __restrict m, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) m[i] = a[i] * wa + b[i] * wb;
}

inline void tent_vertical_add(const float* __restrict a, float wa, float* __restrict m, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) m[i] = m[i] + a[i] * wa;
}

inline void tent_vertical_add2(const float* __restrict a, const float* __restrict b, float wa, float wb,
                               float* __restrict m, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) m[i] = m[i] + a[i] * wa + b[i] * wb;
}

inline void tent_vertical_body(const float* const* rows, const float* w, uint32_t taps, float* m, std::size_t n) {
  uint32_t t = 0;
  if (taps == 1) {
    tent_vertical_first(rows[0], w[0], m, n);
    return;
  }
  tent_vertical_first2(rows[0], rows[1], w[0], w[1], m, n);
  for (t = 2; t + 2 <= taps; t += 2) tent_vertical_add2(rows[t], rows[t + 1], w[t], w[t + 1], m, n);
  if (t < taps) tent_vertical_add(rows[t], w[t], m, n);
}

inline void bytes_to_floats(const uint8_t* __restrict s, float* __restrict f, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<float>(s[i]);
}

#ifdef QUORREL_SCALE_AVX2
// The same loops, vectorised by the compiler for wider registers.
QUORREL_AVX2 void tent_vertical_avx2(const float* const* rows, const float* w, uint32_t taps, float* m,
                                     std::size_t n) {
  tent_vertical_body(rows, w, taps, m, n);
}

QUORREL_AVX2 void bytes_to_floats_avx2(const uint8_t* s, float* f, std::size_t n) { bytes_to_floats(s, f, n); }
#endif

void tent_vertical(const float* const* rows, const float* w, uint32_t taps, float* m, std::size_t n) {
#ifdef QUORREL_SCALE_AVX2
  if (detail::use_avx2()) return tent_vertical_avx2(rows, w, taps, m, n);
#endif
  tent_vertical_body(rows, w, taps, m, n);
}

void to_floats(const uint8_t* s, float* f, std::size_t n) {
#ifdef QUORREL_SCALE_AVX2
  if (detail::use_avx2()) return bytes_to_floats_avx2(s, f, n);
#endif
  bytes_to_floats(s, f, n);
}

// Horizontal pass of one row, one sample after the other; T is the tap count when it is
// known at compile time (0: read it).
template <uint32_t C, uint32_t T>
void tent_h_plain(const float* m, uint8_t* o, const TentTaps& ht, uint32_t x_begin, uint32_t x_end) {
  const uint32_t taps = T ? T : ht.taps;
  for (uint32_t x = x_begin; x < x_end; ++x) {
    const float* p = m + std::size_t{ht.first[x]} * C;
    const float* w = ht.weights.data() + std::size_t{x} * taps;
    for (uint32_t k = 0; k < C; ++k) {
      float acc = p[k] * w[0];
      for (uint32_t t = 1; t < taps; ++t) acc = acc + p[t * C + k] * w[t];
      o[std::size_t{x} * C + k] = detail::round_to_byte(acc);
    }
  }
}

#ifdef QUORREL_SCALE_SSE2
// round_to_byte on four lanes: clamp to 0..255 (NaN to 0), truncate, add one where the
// fraction is at least a half.
inline __m128i round_to_bytes_sse2(__m128 v) {
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  const __m128i whole = _mm_cvttps_epi32(v);
  const __m128 up = _mm_cmpge_ps(_mm_sub_ps(v, _mm_cvtepi32_ps(whole)), _mm_set1_ps(0.5f));
  return _mm_sub_epi32(whole, _mm_castps_si128(up));
}

// Four-channel rows: one pixel a register, four pixels packed to 16 bytes a step.
template <uint32_t T>
void tent_h4_sse2(const float* m, uint8_t* o, const TentTaps& ht, uint32_t dw) {
  const uint32_t taps = T ? T : ht.taps;
  const uint32_t* first = ht.first.data();
  const float* weights = ht.weights.data();
  auto pixel = [&](uint32_t x) {
    const float* p = m + 4 * std::size_t{first[x]};
    const float* w = weights + std::size_t{x} * taps;
    __m128 acc = _mm_mul_ps(_mm_loadu_ps(p), _mm_set1_ps(w[0]));
    for (uint32_t t = 1; t < taps; ++t) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(p + 4 * t), _mm_set1_ps(w[t])));
    return round_to_bytes_sse2(acc);
  };
  uint32_t x = 0;
  for (; x + 4 <= dw; x += 4) {
    const __m128i lo = _mm_packs_epi32(pixel(x), pixel(x + 1));
    const __m128i hi = _mm_packs_epi32(pixel(x + 2), pixel(x + 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4 * std::size_t{x}), _mm_packus_epi16(lo, hi));
  }
  tent_h_plain<4, T>(m, o, ht, x, dw);
}
#endif

#ifdef QUORREL_SCALE_AVX2
// round_to_byte for sums that are never negative nor NaN (non-negative weights times
// bytes), when the packing that follows saturates: values above 255 then give 255 as the
// clamp would, so only the rounding is left.
QUORREL_AVX2 inline __m256i round_to_bytes_packed_avx2(__m256 v) {
  const __m256i whole = _mm256_cvttps_epi32(v);
  const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, _mm256_cvtepi32_ps(whole)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_sub_epi32(whole, _mm256_castps_si256(up));
}

QUORREL_AVX2 inline __m256i round_to_bytes_avx2(__m256 v) {
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  const __m256i whole = _mm256_cvttps_epi32(v);
  const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, _mm256_cvtepi32_ps(whole)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_sub_epi32(whole, _mm256_castps_si256(up));
}

// Weights laid out for the wide loops, built once a call. Four channels: two pixels a
// register, so each tap of a pixel pair has its two weights spread over eight lanes.
// One channel: eight outputs a register, the weights of each tap side by side; where
// the sources of the eight outputs lie within sixteen floats, lane permutations pick
// them out of two loads (one where eight floats hold them), otherwise a gather.
struct TentWide {
  enum Fetch : uint8_t { window8, window16, gather };
  std::vector<float> weights;
  std::vector<int32_t> index;  // one channel: per block, eight indices (relative to base)
  std::vector<uint32_t> base;  // one channel: first source of the block (0 for a gather)
  std::vector<Fetch> fetch;    // one channel: how the block reads its sources
  // Four channels: per pixel pair, how far the second pixel's sources lie behind the
  // first's (0: the same, 1: one pixel on, 2: anything else).
  std::vector<uint8_t> step;
  uint8_t steps = 3;  // the step every pair has (3: they differ)
};

TentWide tent_wide(const TentTaps& ht, uint32_t channels) {
  TentWide wide;
  const std::size_t taps = ht.taps;
  const std::size_t dw = ht.first.size();
  const std::size_t lanes = channels == 4 ? 2 : 8;
  const std::size_t blocks = dw / lanes;
  wide.weights.resize(blocks * taps * 8);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t t = 0; t < taps; ++t) {
      for (std::size_t lane = 0; lane < 8; ++lane) {
        const std::size_t x = b * lanes + lane * lanes / 8;
        wide.weights[(b * taps + t) * 8 + lane] = ht.weights[x * taps + t];
      }
    }
  }
  if (channels == 4) {
    wide.step.resize(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      const uint32_t d = ht.first[2 * b + 1] - ht.first[2 * b];
      wide.step[b] = static_cast<uint8_t>(std::min<uint32_t>(d, 2));
    }
    if (blocks > 0 && std::all_of(wide.step.begin(), wide.step.end(), [&](uint8_t v) { return v == wide.step[0]; })) {
      wide.steps = wide.step[0];
    }
  }
  if (channels == 1) {
    wide.index.resize(blocks * 8);
    wide.base.resize(blocks);
    wide.fetch.resize(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      const uint32_t* first = ht.first.data() + 8 * b;
      const uint32_t lo = *std::min_element(first, first + 8), hi = *std::max_element(first, first + 8);
      const std::size_t span = hi - lo + taps;
      wide.fetch[b] = span <= 8 ? TentWide::window8 : span <= 16 ? TentWide::window16 : TentWide::gather;
      wide.base[b] = wide.fetch[b] == TentWide::gather ? 0 : lo;
      for (std::size_t j = 0; j < 8; ++j) wide.index[8 * b + j] = static_cast<int32_t>(first[j] - wide.base[b]);
    }
  }
  return wide;
}

// Eight outputs of a one-channel row from block b, rounded (saturated by the packing).
template <uint32_t T>
QUORREL_AVX2 inline __m256i tent_block1_avx2(const float* m, const float* weights, const int32_t* indices,
                                             const uint32_t* bases, const TentWide::Fetch* fetches, uint32_t taps_any,
                                             std::size_t b) {
  const uint32_t taps = T ? T : taps_any;
  const float* w = weights + b * taps * 8;
  const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices + 8 * b));
  __m256 acc;
  if (fetches[b] == TentWide::window8) {
    const __m256 window = _mm256_loadu_ps(m + bases[b]);
    acc = _mm256_mul_ps(_mm256_permutevar8x32_ps(window, index), _mm256_loadu_ps(w));
    for (uint32_t t = 1; t < taps; ++t) {
      const __m256 v = _mm256_permutevar8x32_ps(window, _mm256_add_epi32(index, _mm256_set1_epi32(static_cast<int>(t))));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(v, _mm256_loadu_ps(w + 8 * t)));
    }
  } else if (fetches[b] == TentWide::window16) {
    // The permutation reads the low three bits of an index; the upper window serves
    // the indices from 8 on.
    const __m256 low = _mm256_loadu_ps(m + bases[b]);
    const __m256 high = _mm256_loadu_ps(m + bases[b] + 8);
    const __m256i seven = _mm256_set1_epi32(7);
    auto pick = [&](__m256i at) QUORREL_AVX2 {
      const __m256 upper = _mm256_castsi256_ps(_mm256_cmpgt_epi32(at, seven));
      return _mm256_blendv_ps(_mm256_permutevar8x32_ps(low, at), _mm256_permutevar8x32_ps(high, at), upper);
    };
    acc = _mm256_mul_ps(pick(index), _mm256_loadu_ps(w));
    for (uint32_t t = 1; t < taps; ++t) {
      const __m256 v = pick(_mm256_add_epi32(index, _mm256_set1_epi32(static_cast<int>(t))));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(v, _mm256_loadu_ps(w + 8 * t)));
    }
  } else {
    acc = _mm256_mul_ps(_mm256_i32gather_ps(m, index, 4), _mm256_loadu_ps(w));
    for (uint32_t t = 1; t < taps; ++t) {
      const __m256 v = _mm256_i32gather_ps(m + t, index, 4);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(v, _mm256_loadu_ps(w + 8 * t)));
    }
  }
  return round_to_bytes_packed_avx2(acc);
}

// m must hold sixteen readable floats past the row for the window loads.
template <uint32_t T>
QUORREL_AVX2 void tent_h1_avx2(const float* m, uint8_t* o, const TentTaps& ht, const TentWide& wide, uint32_t dw) {
  const std::size_t blocks = wide.base.size();
  const float* weights = wide.weights.data();
  const int32_t* indices = wide.index.data();
  const uint32_t* bases = wide.base.data();
  const TentWide::Fetch* fetches = wide.fetch.data();
  const uint32_t taps = ht.taps;
  auto block = [&](std::size_t b) QUORREL_AVX2 {
    return tent_block1_avx2<T>(m, weights, indices, bases, fetches, taps, b);
  };
  std::size_t b = 0;
  // Four blocks a step: the packs work per 128-bit half, so the low half gathers the first
  // four outputs of each block, the high half the last four; one permutation of 32-bit
  // lanes puts them in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; b + 4 <= blocks; b += 4) {
    const __m256i lo = _mm256_packs_epi32(block(b), block(b + 1));
    const __m256i hi = _mm256_packs_epi32(block(b + 2), block(b + 3));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8 * b), bytes);
  }
  for (; b < blocks; ++b) {
    const __m256i whole = block(b);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 8 * b), _mm_packus_epi16(words, words));
  }
  // Clean upper register halves before plain code runs: the compiler leaves them dirty on
  // this path, and dirty halves slow down every later non-VEX vector instruction.
  _mm256_zeroupper();
  tent_h_plain<1, T>(m, o, ht, static_cast<uint32_t>(8 * blocks), dw);
}

// Two pixels' four channels in one register.
QUORREL_AVX2 inline __m256 two_pixels_avx2(const float* p0, const float* p1) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p0)), _mm_loadu_ps(p1), 1);
}

// Pixels x and x + 1 (x even) of a four-channel row, rounded (saturated by the packing).
// Where both pixels read the same sources one broadcast load fetches a tap, where the
// second reads one pixel on one plain load does.
// The row's tables as plain pointers, so that the byte stores between them do not make
// the compiler fetch them again for every pair.
struct TentPairTables {
  const uint32_t* first;
  const float* weights;
  const uint8_t* step;
  uint32_t taps;
};

// S is the step of every pair when they share one (3: read each pair's own).
template <uint32_t T, uint32_t S>
QUORREL_AVX2 inline __m256i tent_pair_avx2(const float* m, const TentPairTables& tab, uint32_t x) {
  const uint32_t taps = T ? T : tab.taps;
  const float* p0 = m + 4 * std::size_t{tab.first[x]};
  const float* w = tab.weights + std::size_t{x / 2} * taps * 8;
  __m256 acc;
  switch (S < 3 ? S : tab.step[x / 2]) {
    case 0:
      acc = _mm256_mul_ps(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(p0)), _mm256_loadu_ps(w));
      for (uint32_t t = 1; t < taps; ++t) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(p0 + 4 * t)),
                                               _mm256_loadu_ps(w + 8 * t)));
      }
      break;
    case 1:
      acc = _mm256_mul_ps(_mm256_loadu_ps(p0), _mm256_loadu_ps(w));
      for (uint32_t t = 1; t < taps; ++t) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(p0 + 4 * t), _mm256_loadu_ps(w + 8 * t)));
      }
      break;
    default: {
      const float* p1 = m + 4 * std::size_t{tab.first[x + 1]};
      acc = _mm256_mul_ps(two_pixels_avx2(p0, p1), _mm256_loadu_ps(w));
      for (uint32_t t = 1; t < taps; ++t) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(two_pixels_avx2(p0 + 4 * t, p1 + 4 * t), _mm256_loadu_ps(w + 8 * t)));
      }
    }
  }
  return round_to_bytes_packed_avx2(acc);
}

template <uint32_t T, uint32_t S>
QUORREL_AVX2 void tent_h4_steps_avx2(const float* m, uint8_t* o, const TentTaps& ht, const TentWide& wide, uint32_t dw) {
  const TentPairTables tab{ht.first.data(), wide.weights.data(), wide.step.data(), ht.taps};
  uint32_t x = 0;
  // The packs work per 128-bit half: pixels x, x + 2, x + 4, x + 6 in the low half, the
  // odd ones in the high half; one permutation puts them in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; x + 8 <= dw; x += 8) {
    const __m256i a = _mm256_packs_epi32(tent_pair_avx2<T, S>(m, tab, x), tent_pair_avx2<T, S>(m, tab, x + 2));
    const __m256i b = _mm256_packs_epi32(tent_pair_avx2<T, S>(m, tab, x + 4), tent_pair_avx2<T, S>(m, tab, x + 6));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 4 * std::size_t{x}), bytes);
  }
  for (; x + 4 <= dw; x += 4) {
    const __m256i words = _mm256_permute4x64_epi64(
        _mm256_packs_epi32(tent_pair_avx2<T, S>(m, tab, x), tent_pair_avx2<T, S>(m, tab, x + 2)), 0xD8);
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4 * std::size_t{x}), bytes);
  }
  _mm256_zeroupper();  // as above
  tent_h_plain<4, T>(m, o, ht, x, dw);
}

template <uint32_t T>
QUORREL_AVX2 void tent_h4_avx2(const float* m, uint8_t* o, const TentTaps& ht, const TentWide& wide, uint32_t dw) {
  switch (wide.steps) {
    case 0: return tent_h4_steps_avx2<T, 0>(m, o, ht, wide, dw);
    case 1: return tent_h4_steps_avx2<T, 1>(m, o, ht, wide, dw);
    default: return tent_h4_steps_avx2<T, 3>(m, o, ht, wide, dw);
  }
}
#endif

template <uint32_t C, uint32_t T>
void tent_h(const float* m, uint8_t* o, const TentTaps& ht, [[maybe_unused]] const void* wide, uint32_t dw) {
#ifdef QUORREL_SCALE_AVX2
  if constexpr (C == 1 || C == 4) {
    if (wide) {
      const TentWide& w = *static_cast<const TentWide*>(wide);
      return C == 1 ? tent_h1_avx2<T>(m, o, ht, w, dw) : tent_h4_avx2<T>(m, o, ht, w, dw);
    }
  }
#endif
#ifdef QUORREL_SCALE_SSE2
  if constexpr (C == 4) {
    tent_h4_sse2<T>(m, o, ht, dw);
    return;
  }
#endif
  tent_h_plain<C, T>(m, o, ht, 0, dw);
}

// The taps of one size pair, kept per thread: a caller scaling frame after frame at the
// same sizes builds them once.
struct TentPlan {
  uint32_t sw = 0, sh = 0, dw = 0, dh = 0, channels = 0;
  bool avx2 = false;  // whether the wide loops were allowed when it was built
  TentTaps vt, ht;
#ifdef QUORREL_SCALE_AVX2
  std::optional<TentWide> wide;
#endif
};

const TentPlan& tent_plan(uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw, uint32_t dh) {
  thread_local TentPlan plan;
  const bool avx2 = detail::use_avx2();
  if (plan.sw == sw && plan.sh == sh && plan.dw == dw && plan.dh == dh && plan.channels == channels &&
      plan.avx2 == avx2) {
    return plan;
  }
  plan.sw = 0;  // not valid until complete
  plan.vt = tent_taps(sh, dh);
  plan.ht = tent_taps(sw, dw);
#ifdef QUORREL_SCALE_AVX2
  // The wide loops index the float row with 32-bit lanes.
  const std::size_t row = std::size_t{sw} * channels;
  const bool wide_fits = row + 16 <= std::size_t{std::numeric_limits<int32_t>::max()};
  plan.wide.reset();
  if (avx2 && wide_fits) plan.wide = tent_wide(plan.ht, channels);
#endif
  plan.avx2 = avx2;
  plan.sh = sh;
  plan.dw = dw;
  plan.dh = dh;
  plan.channels = channels;
  plan.sw = sw;
  return plan;
}

// Vertical pass first, into one float row at a time that the horizontal pass reads at
// once while it is still in the cache; all on the caller's thread. Into out, whose
// buffer is reused when it already has the size (every byte is written). The source rows
// an output row reads are converted to floats into a ring of vt.taps rows, slot r % taps
// holding source row r; as the rows read only move down, each is converted once.
void triangle(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw, uint32_t dh,
              std::size_t out_size, std::vector<uint8_t>& out) {
  const std::size_t row = std::size_t{sw} * channels;
  const std::size_t out_row = std::size_t{dw} * channels;
  const TentPlan& plan = tent_plan(sw, sh, channels, dw, dh);
  const TentTaps& vt = plan.vt;
  const TentTaps& ht = plan.ht;
  // Sixteen floats of slack behind the row for the window loads.
  std::vector<float> mid(row + 16, 0.0f);
  const uint32_t vtaps = vt.taps;
  const std::size_t slot = row + 16;
  std::vector<float> ring(slot * vtaps);
  std::vector<const float*> rows_at(vtaps);
  std::vector<int64_t> held(vtaps, -1);  // the source row in each slot
#ifdef QUORREL_SCALE_AVX2
  const void* wide_taps = plan.wide ? &*plan.wide : nullptr;
#else
  const void* wide_taps = nullptr;
#endif
  out.resize(out_size);
  auto rows = [&](auto channel_tag, auto tap_tag) {
    constexpr uint32_t C = decltype(channel_tag)::value;
    constexpr uint32_t T = decltype(tap_tag)::value;
    for (uint32_t y = 0; y < dh; ++y) {
      const uint32_t first = vt.first[y];
      for (uint32_t t = 0; t < vtaps; ++t) {
        const uint32_t r = first + t, at = r % vtaps;
        float* f = ring.data() + std::size_t{at} * slot;
        if (held[at] != r) {
          to_floats(src.data() + std::size_t{r} * row, f, row);
          held[at] = r;
        }
        rows_at[t] = f;
      }
      tent_vertical(rows_at.data(), vt.weights.data() + std::size_t{y} * vtaps, vtaps, mid.data(), row);
      tent_h<C, T>(mid.data(), out.data() + y * out_row, ht, wide_taps, dw);
    }
  };
  auto with_taps = [&](auto channel_tag) {
    switch (ht.taps) {
      case 1: rows(channel_tag, std::integral_constant<uint32_t, 1>{}); break;
      case 2: rows(channel_tag, std::integral_constant<uint32_t, 2>{}); break;
      case 3: rows(channel_tag, std::integral_constant<uint32_t, 3>{}); break;
      case 4: rows(channel_tag, std::integral_constant<uint32_t, 4>{}); break;
      default: rows(channel_tag, std::integral_constant<uint32_t, 0>{}); break;
    }
  };
  // Only the RGBA and luma entry points reach this filter.
  if (channels == 4) {
    with_taps(std::integral_constant<uint32_t, 4>{});
  } else {
    with_taps(std::integral_constant<uint32_t, 1>{});
  }
}

// The fast paths into out; false (out untouched) when none applies or the arguments
// break the contract.
bool fast_into(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw, uint32_t dh,
               std::vector<uint8_t>& out) {
  const auto out_size = output_size(src.size(), sw, sh, channels, dw, dh);
  if (!out_size) return false;
  if (sw == dw && sh == dh) {
    out.assign(src.begin(), src.end());
  } else if (sw % dw == 0 && sh % dh == 0 && sw / dw == sh / dh) {
    shrink(src, sw, channels, dw, dh, sw / dw, *out_size, out);
  } else if (uint64_t{sw} * 2 == uint64_t{dw} * 3 && uint64_t{sh} * 2 == uint64_t{dh} * 3) {
    two_thirds(src, sw, sh, channels, dw, *out_size, out);
  } else if (dw % sw == 0 && dh % sh == 0 && dw / sw == dh / sh) {
    enlarge(src, sw, sh, channels, dw, dh, dw / sw, *out_size, out);
  } else {
    return false;
  }
  return true;
}

void fast_or_triangle(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw,
                      uint32_t dh, std::vector<uint8_t>& out) {
  const std::size_t out_size = require_output_size(src.size(), sw, sh, channels, dw, dh);
  if (fast_into(src, sw, sh, channels, dw, dh, out)) return;
  triangle(src, sw, sh, channels, dw, dh, out_size, out);
}

std::vector<uint8_t> fast_or_triangle(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels,
                                      uint32_t dw, uint32_t dh) {
  std::vector<uint8_t> out;
  fast_or_triangle(src, sw, sh, channels, dw, dh, out);
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> try_resize_fast(std::span<const uint8_t> src, uint32_t sw, uint32_t sh,
                                                    uint32_t channels, uint32_t dw, uint32_t dh) {
  std::vector<uint8_t> out;
  if (!fast_into(src, sw, sh, channels, dw, dh, out)) return std::nullopt;
  return out;
}

RgbaPicture resize_rgba(const RgbaPicture& src, uint32_t dw, uint32_t dh) {
  return RgbaPicture{fast_or_triangle(src.rgba, src.width, src.height, 4, dw, dh), dw, dh};
}

std::vector<uint8_t> resize_rgba_bytes(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw,
                                       uint32_t dh) {
  return fast_or_triangle(src, sw, sh, 4, dw, dh);
}

void resize_rgba_bytes_into(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                            std::vector<uint8_t>& out) {
  fast_or_triangle(src, sw, sh, 4, dw, dh, out);
}

void resize_channels_into(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw,
                          uint32_t dh, std::vector<uint8_t>& out) {
  require_output_size(src.size(), sw, sh, channels, dw, dh);
  if (fast_into(src, sw, sh, channels, dw, dh, out)) return;
  out = resize_bilinear(src, sw, sh, channels, dw, dh);
}

void resize_channels_into(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw,
                          uint32_t dh, const std::array<uint8_t, 256>& map, std::vector<uint8_t>& out) {
  const std::size_t out_size = require_output_size(src.size(), sw, sh, channels, dw, dh);
  if (dw > sw && dw % sw == 0 && dh % sh == 0 && dw / sw == dh / sh) {
    enlarge(src, sw, sh, channels, dw, dh, dw / sw, out_size, out, &map);
    return;
  }
  resize_channels_into(src, sw, sh, channels, dw, dh, out);
  constexpr std::size_t kChunk = 16384;
  pool::parallel_for_ranges((out.size() + kChunk - 1) / kChunk, detail::map_bytes_work(out.size()),
                            [&](std::size_t c0, std::size_t c1) {
    const std::size_t begin = c0 * kChunk, end = std::min(out.size(), c1 * kChunk);
    detail::map_bytes(map, out.data() + begin, out.data() + begin, end - begin);
  });
}

std::vector<uint8_t> resize_luma(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
  return fast_or_triangle(src, sw, sh, 1, dw, dh);
}

std::vector<uint8_t> resize_channels(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels,
                                     uint32_t dw, uint32_t dh) {
  require_output_size(src.size(), sw, sh, channels, dw, dh);
  if (auto fast = try_resize_fast(src, sw, sh, channels, dw, dh)) return std::move(*fast);
  return resize_bilinear(src, sw, sh, channels, dw, dh);
}

std::vector<uint8_t> resize_rgb(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
  return resize_channels(src, sw, sh, 3, dw, dh);
}

std::vector<uint8_t> resize_bilinear(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels,
                                     uint32_t dw, uint32_t dh) {
  const std::size_t out_size = require_output_size(src.size(), sw, sh, channels, dw, dh);
  const std::size_t src_stride = std::size_t{sw} * channels;
  const std::size_t dst_stride = std::size_t{dw} * channels;
  const ColumnTaps xt = column_taps(bilinear_taps(sw, dw));
#ifdef QUORREL_SCALE_AVX2
  const bool shuffled = channels == 1 && detail::use_avx2();
  const ShuffleBlocks blocks = shuffled ? shuffle_blocks(xt, sw) : ShuffleBlocks{};
#endif
  const std::vector<Tap> yt = bilinear_taps(sh, dh);
  std::vector<uint8_t> out(out_size);
  with_channels(channels, [&](auto tag) {
    constexpr uint32_t C = decltype(tag)::value;
    for_row_blocks(dh, [&](std::size_t y_begin, std::size_t y_end) {
      // Neighbouring output rows mostly share their source rows: keep the last two
      // weighted rows instead of weighting both again for every output row.
      struct Slot {
        int64_t row = -1;
        std::vector<uint16_t> h;
      };
      Slot slots[2] = {{-1, std::vector<uint16_t>(dst_stride)}, {-1, std::vector<uint16_t>(dst_stride)}};
      auto weighted = [&](uint32_t row, uint32_t keep) -> const uint16_t* {
        for (Slot& slot : slots) {
          if (slot.row == row) return slot.h.data();
        }
        Slot& slot = slots[0].row == keep ? slots[1] : slots[0];
#ifdef QUORREL_SCALE_AVX2
        if (C == 1 && shuffled) {
          bilinear_h1_avx2(src.data() + row * src_stride, slot.h.data(), xt, blocks);
        } else {
          bilinear_h<C>(src.data() + row * src_stride, slot.h.data(), xt, channels);
        }
#else
        bilinear_h<C>(src.data() + row * src_stride, slot.h.data(), xt, channels);
#endif
        slot.row = row;
        return slot.h.data();
      };
      for (std::size_t y = y_begin; y < y_end; ++y) {
        const Tap t = yt[y];
        const uint16_t* h0 = weighted(t.i0, t.i1);
        const uint16_t* h1 = weighted(t.i1, t.i0);
        bilinear_v(h0, h1, out.data() + y * dst_stride, dst_stride, t.f);
      }
    });
  });
  return out;
}


namespace detail {

RowEnlarger::RowEnlarger(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t k,
                         std::vector<uint8_t>& mid)
    : stride_(std::size_t{sw} * k * channels) {
  require_output_size(src.size(), sw, sh, channels, sw * k, sh * k);
  mid.resize(stride_ * sh);
  enlarge_horizontal(src, sw, sh, channels, k, mid.data());
  mid_ = mid.data();
  const std::vector<Tap> taps = enlarge_taps(sh, sh * k, k);
  for (const Tap& t : taps) {
    i0_.push_back(t.i0);
    i1_.push_back(t.i1);
    f_.push_back(t.f);
  }
}

void RowEnlarger::row(std::size_t y, uint8_t* out) const {
  blend_rows(mid_ + i0_[y] * stride_, mid_ + i1_[y] * stride_, out, stride_, f_[y]);
}

}  // namespace detail

}  // namespace quorrel
