#pragma once
// The distance gate: fades the subject out when it stands farther from the camera than
// the chosen maximum, judged by how wide the person is in its mask.
#include <chrono>
#include <cstdint>
#include <span>

namespace quorrel {

struct Closeness {
  bool has_ratio = false;  // a width ratio was measured since the last reset
  float ratio = 0.0f;      // 90th-percentile person width / row width
  float threshold = 0.0f;  // ratio that counts as near enough; 0 or less: gate off
  float factor = 1.0f;     // smoothed gate factor, 0..1
  bool near = true;        // hysteresis state: within the maximum distance

  // Starts the decision afresh with the subject shown at once.
  void reset();
  // Takes a new threshold; a real change resets the state.
  void set_threshold(float value);
};

// Measures the mask (one byte a pixel, rows of `width` bytes), decides with hysteresis
// whether the subject is near enough and moves the factor towards 1 or 0, a full change
// taking 0.3 s of dt. Returns the factor to multiply the matte by.
float closeness_factor(Closeness& state, std::span<const uint8_t> mask, uint32_t width,
                       std::chrono::nanoseconds dt);

}  // namespace quorrel
