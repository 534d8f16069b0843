#pragma once
// Float-to-integer conversions that never leave the target range: a plain cast of an
// out-of-range or NaN float is undefined behaviour.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORREL_KERNEL_MATH_SSE2 1
#endif

namespace quorrel::detail {

// Truncates toward zero into 0..255; NaN becomes 0.
inline uint8_t saturate_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

// Rounds half away from zero into 0..255; NaN becomes 0. Below 2^23 the fraction
// v - trunc(v) is exact, so this equals clamping std::round(v) without a library call.
inline uint8_t round_to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  const int whole = static_cast<int>(v);
  return static_cast<uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// A 0..1 value as a byte: clamp to 0..1, scale by 255, add 0.5 and truncate; NaN becomes 0.
inline uint8_t unit_to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v > 1.0f) v = 1.0f;
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

// Truncates toward zero into the 32-bit range; NaN becomes 0.
inline int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0f) return INT32_MIN;
  if (v >= 2147483648.0f) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// Nearest-neighbour widening of a row by a whole factor f ≥ 1: out[i] = in[i ÷ f] for i
// below n (in holds at least ⌈n ÷ f⌉ bytes).
inline void spread_row(const uint8_t* in, std::size_t n, uint32_t f, uint8_t* out) {
  if (f == 1) {
    if (n != 0) std::memcpy(out, in, n);
    return;
  }
  std::size_t i = 0;
#ifdef QUORREL_KERNEL_MATH_SSE2
  if (f == 2) {
    for (; i + 32 <= n; i += 32) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i / 2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), _mm_unpackhi_epi8(v, v));
    }
  } else if (f == 4) {
    for (; i + 64 <= n; i += 64) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i / 4));
      const __m128i lo = _mm_unpacklo_epi8(v, v), hi = _mm_unpackhi_epi8(v, v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(lo, lo));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), _mm_unpackhi_epi16(lo, lo));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 32), _mm_unpacklo_epi16(hi, hi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 48), _mm_unpackhi_epi16(hi, hi));
    }
  }
#endif
  std::size_t s = i / f;
  uint32_t r = static_cast<uint32_t>(i % f);
  for (; i < n; ++i) {
    out[i] = in[s];
    if (++r == f) {
      r = 0;
      ++s;
    }
  }
}

}  // namespace quorrel::detail
