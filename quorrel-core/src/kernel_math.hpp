#pragma once
// Float-to-integer conversions that never leave the target range: a plain cast of an
// out-of-range or NaN float is undefined behaviour.
#include <cmath>
#include <cstdint>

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

}  // namespace quorrel::detail
