#pragma once
// Model outputs to bytes: probabilities through the logistic function, 0..1 values
// rounded to bytes. A NaN from a network ends up as 0, never as undefined behaviour.
#include <cmath>
#include <cstdint>

#include "kernel_math.hpp"

namespace quorrel {

using detail::saturate_byte;
using detail::unit_to_byte;

// The greater (smaller) of two values where a NaN never wins: the other value is taken,
// NaN only when both are. Inline, unlike the library's fmax and fmin.
inline float max_number(float a, float b) { return (b > a || a != a) ? b : a; }
inline float min_number(float a, float b) { return (b < a || a != a) ? b : a; }

// The logistic function in 32-bit float.
inline float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace quorrel
