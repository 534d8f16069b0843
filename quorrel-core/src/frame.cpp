#include "quorrel/core/frame.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "byte_map.hpp"
#include "quorrel/core/worker_pool.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorrel {

namespace {

void luma_plain(const uint8_t* p, uint8_t* out, std::size_t begin, std::size_t end) {
  p += 4 * begin;
  for (std::size_t i = begin; i < end; ++i, p += 4) {
    out[i] = static_cast<uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define QUORREL_FRAME_AVX2 1

// Eight pixels a step: the weighted sums in 32-bit lanes (every sum below 2^16), shifted
// and narrowed. Answers how far it got.
__attribute__((target("avx2"))) std::size_t luma_avx2(const uint8_t* p, uint8_t* out, std::size_t begin,
                                                      std::size_t end) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights = _mm256_setr_epi16(77, 150, 29, 0, 77, 150, 29, 0, 77, 150, 29, 0, 77, 150, 29, 0);
  std::size_t i = begin;
  for (; i + 8 <= end; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(v, zero), weights);  // pixels 0, 1 | 4, 5
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(v, zero), weights);  // pixels 2, 3 | 6, 7
    const __m256i sums = _mm256_srli_epi32(_mm256_hadd_epi32(lo, hi), 8);           // pixels 0-3 | 4-7
    const __m256i words = _mm256_packus_epi32(sums, sums);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const uint32_t first = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(bytes)));
    const uint32_t second = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1)));
    std::memcpy(out + i, &first, 4);
    std::memcpy(out + i + 4, &second, 4);
  }
  _mm256_zeroupper();
  return i;
}

// Sixteen pixels a step: R and B as the two 16-bit halves of each pixel's 32-bit lane, G
// (and the alpha, weighted 0) likewise after a shift by 8; two multiply-adds give
// 77 R + 29 B and 150 G, each sum below 2^16. Answers how far it got.
__attribute__((target("avx512f,avx512bw"))) std::size_t luma_avx512(const uint8_t* p, uint8_t* out,
                                                                    std::size_t begin, std::size_t end) {
  const __m512i low_bytes = _mm512_set1_epi32(0x00FF00FF);
  const __m512i red_blue = _mm512_set1_epi32(29 << 16 | 77);
  const __m512i green = _mm512_set1_epi32(150);
  std::size_t i = begin;
  for (; i + 16 <= end; i += 16) {
    const __m512i v = _mm512_loadu_si512(p + 4 * i);
    const __m512i rb = _mm512_madd_epi16(_mm512_and_si512(v, low_bytes), red_blue);
    // The zero-masked forms with every lane on: GCC 12 warns about the plain ones'
    // undefined start register.
    const __m512i g = _mm512_madd_epi16(_mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, v, 8), low_bytes), green);
    const __m512i sums = _mm512_maskz_srli_epi32(0xFFFF, _mm512_add_epi32(rb, g), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_maskz_cvtepi32_epi8(0xFFFF, sums));
  }
  return i;
}
#endif

}  // namespace

void luma_of_rgba(std::span<const uint8_t> rgba, std::vector<uint8_t>& out) {
  const std::size_t n = rgba.size() / 4;
  out.resize(n);
  const uint8_t* p = rgba.data();
  uint8_t* o = out.data();
  // Sixteen pixels a step (eight with AVX2) cost little more than waking the workers for a
  // small frame, and the small frame's luma comes right after the matting network, whose
  // threads still hold the processors for a while: there, waking the workers costs more
  // than the whole pass on this thread.
#ifdef QUORREL_FRAME_AVX2
  const std::size_t work = detail::use_avx512bw() ? n / 4 : detail::use_avx2() ? n / 2 : n;
#else
  const std::size_t work = n;
#endif
  pool::parallel_for_ranges((n + 4095) / 4096, work, [&](std::size_t c0, std::size_t c1) {
    const std::size_t begin = c0 * 4096, end = std::min(n, c1 * 4096);
    std::size_t i = begin;
#ifdef QUORREL_FRAME_AVX2
    if (detail::use_avx512bw()) i = luma_avx512(p, o, begin, end);
    if (detail::use_avx2()) i = luma_avx2(p, o, i, end);
#endif
    luma_plain(p, o, i, end);
  });
}

std::vector<uint8_t> luma_of_rgba(std::span<const uint8_t> rgba) {
  std::vector<uint8_t> out;
  luma_of_rgba(rgba, out);
  return out;
}

std::vector<uint8_t> Frame::luma() const { return luma_of_rgba(rgba); }

void bgra_to_rgba_inplace(std::span<uint8_t> pixels) {
  constexpr std::size_t kChunk = 4096;
  const std::size_t chunks = (pixels.size() + kChunk - 1) / kChunk;
  pool::parallel_for(chunks, [&](std::size_t c) {
    uint8_t* begin = pixels.data() + c * kChunk;
    const std::size_t len = std::min(kChunk, pixels.size() - c * kChunk);
    for (std::size_t i = 0; i + 4 <= len; i += 4) {
      std::swap(begin[i], begin[i + 2]);
      begin[i + 3] = 255;
    }
  });
}

}  // namespace quorrel
