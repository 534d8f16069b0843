#pragma once
// Float-to-byte conversions that never hit undefined behaviour: NaN becomes 0 and
// everything else saturates into 0..255 before the cast.
#include <cmath>
#include <cstdint>

namespace quorrel {

// Clamps into 0..255 and truncates toward zero.
inline uint8_t saturate_byte(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

// A 0..1 value as a byte: clamp to 0..1, scale by 255, add 0.5 and truncate.
inline uint8_t unit_to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v > 1.0f) v = 1.0f;
  return saturate_byte(v * 255.0f + 0.5f);
}

// The logistic function in 32-bit float.
inline float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace quorrel
