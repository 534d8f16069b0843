#pragma once
// Every byte of a run through a 256-entry table, as wide as the processor allows: 64
// bytes a step with two 128-entry byte permutes where it has them (AVX-512 VBMI), 32 a
// step with sixteen 16-entry shuffles (AVX2), otherwise byte by byte. The result is
// out[i] = table[in[i]] whichever way it is computed; a run may also have every fourth
// byte set to 255 (the alpha bytes of RGBA pixels, counted from the run's start).
#include <array>
#include <cstddef>
#include <cstdint>

#include "cpu_features.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_BYTE_MAP_WIDE 1
#endif

namespace quorrel::detail {

#ifdef QUORREL_BYTE_MAP_WIDE
// Answers how far it got (a multiple of 64).
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline std::size_t map_bytes_vbmi(
    const uint8_t* table, const uint8_t* in, uint8_t* out, std::size_t n, uint32_t pixel_or) {
  const __m512i opaque = _mm512_set1_epi32(static_cast<int>(pixel_or));
  const __m512i t0 = _mm512_loadu_si512(table);
  const __m512i t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128);
  const __m512i t3 = _mm512_loadu_si512(table + 192);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(in + i);
    // Bits 0-6 pick one of 128 entries; bit 7 picks the half of the table.
    const __m512i low = _mm512_permutex2var_epi8(t0, v, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, v, t3);
    _mm512_storeu_si512(out + i,
                        _mm512_or_si512(_mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high), opaque));
  }
  return i;
}

// Sixteen table rows of sixteen entries. A shuffle answers zero where the index byte has
// its top bit set and row[x & 15] otherwise; with each row stored as the XOR of itself
// and the row before, stepping the index down by 16 after each row leaves, for an index
// below 128 in row j, exactly rows 0..j answering, whose XOR is row j. The upper half of
// the table works the same on the index less 128, and the top bit picks the half.
struct ShuffleTable {
  alignas(32) std::array<uint8_t, 16 * 32> rows;  // row k twice (both 128-bit halves)
  explicit ShuffleTable(const uint8_t* table) {
    for (int half = 0; half < 2; ++half) {
      for (int k = 0; k < 8; ++k) {
        const int row = half * 8 + k;
        for (int x = 0; x < 16; ++x) {
          const uint8_t cur = table[row * 16 + x];
          const uint8_t prev = k == 0 ? 0 : table[(row - 1) * 16 + x];
          rows[row * 32 + x] = rows[row * 32 + 16 + x] = static_cast<uint8_t>(cur ^ prev);
        }
      }
    }
  }
};

// Answers how far it got (a multiple of 32).
__attribute__((target("avx2"))) inline std::size_t map_bytes_avx2(const uint8_t* table, const uint8_t* in,
                                                                   uint8_t* out, std::size_t n, uint32_t pixel_or) {
  if (n < 32) return 0;
  const ShuffleTable shuffled(table);
  __m256i rows[16];
  for (int k = 0; k < 16; ++k) rows[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&shuffled.rows[32 * k]));
  const __m256i step = _mm256_set1_epi8(16);
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(pixel_or));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i x = v, y = _mm256_xor_si256(v, top);
    __m256i low = _mm256_shuffle_epi8(rows[0], x), high = _mm256_shuffle_epi8(rows[8], y);
    for (int k = 1; k < 8; ++k) {
      x = _mm256_sub_epi8(x, step);
      y = _mm256_sub_epi8(y, step);
      low = _mm256_xor_si256(low, _mm256_shuffle_epi8(rows[k], x));
      high = _mm256_xor_si256(high, _mm256_shuffle_epi8(rows[8 + k], y));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_or_si256(_mm256_blendv_epi8(low, high, v), opaque));
  }
  return i;
}
#endif

// What mapping n bytes costs, in the pixels of the pool's threshold for parallel passes:
// 64 bytes a step are cheaper than waking the workers for a picture of 640 x 360.
inline std::size_t map_bytes_work(std::size_t n) {
#ifdef QUORREL_BYTE_MAP_WIDE
  if (use_vbmi()) return n / 16;
#endif
  return n / 3;
}

// out[i] = table[in[i]] for i < n, every fourth byte from i = 3 on then 255 when `opaque`;
// `in` may be `out`.
inline void map_bytes(const std::array<uint8_t, 256>& table, const uint8_t* in, uint8_t* out, std::size_t n,
                      bool opaque = false) {
  std::size_t i = 0;
#ifdef QUORREL_BYTE_MAP_WIDE
  const uint32_t pixel_or = opaque ? 0xFF000000u : 0u;
  if (use_vbmi()) {
    i = map_bytes_vbmi(table.data(), in, out, n, pixel_or);
  } else if (use_avx2()) {
    i = map_bytes_avx2(table.data(), in, out, n, pixel_or);
  }
#endif
  for (; i < n; ++i) out[i] = opaque && i % 4 == 3 ? 255 : table[in[i]];
}

}  // namespace quorrel::detail
