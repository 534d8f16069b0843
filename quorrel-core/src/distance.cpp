/*
 * Judges from a person mask whether the person counts as near, and eases a factor toward 1 when
 * near or 0 when not. The measure is the 90th-percentile count of person pixels per row, as a
 * fraction of the row width. It is compared with a threshold that has hysteresis. Closeness
 * carries this state from frame to frame, and set_threshold starts it over when the threshold
 * really changes.
 */
#include "quorrel/core/distance.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorrel {
namespace {

constexpr float kThresholdEpsilon = 1.1920929e-7f;
// Hysteresis: once near, the ratio must fall below 0.85 × threshold to stop being near; from not
// near it must reach 1.05 × threshold.
constexpr float kKeepNearFactor = 0.85f;
constexpr float kBecomeNearFactor = 1.05f;
constexpr float kRampSeconds = 0.3f;

// Person pixels (>= 128) of every row that has any; a short last row counts as a row.
std::vector<uint32_t> row_counts(std::span<const uint8_t> mask, uint32_t width) {
  std::vector<uint32_t> counts;
  counts.reserve(mask.size() / width + 1);
  for (std::size_t begin = 0; begin < mask.size(); begin += width) {
    const std::size_t end = std::min<std::size_t>(begin + width, mask.size());
    uint32_t count = 0;
    for (std::size_t i = begin; i < end; ++i) count += mask[i] >= 128 ? 1u : 0u;
    if (count > 0) counts.push_back(count);
  }
  return counts;
}

}  // namespace

void Closeness::reset() {
  near = true;
  factor = 1.0f;
  has_ratio = false;
}

void Closeness::set_threshold(float value) {
  // The negated test also treats a NaN value as a change.
  if (!(std::abs(value - threshold) <= kThresholdEpsilon)) {
    threshold = value;
    reset();
  }
}

float closeness_factor(Closeness& state, std::span<const uint8_t> mask, uint32_t width,
                       std::chrono::nanoseconds dt) {
  if (state.threshold <= 0.0f) {
    state.factor = 1.0f;
    return 1.0f;
  }

  if (width > 0) {
    std::vector<uint32_t> counts = row_counts(mask, width);
    // With three rows or fewer, the last ratio is kept.
    if (counts.size() > 3) {
      std::sort(counts.begin(), counts.end());
      // With 10 rows this picks index 9, the widest; with 20 rows it picks index 18.
      const uint32_t p90 = counts[counts.size() * 9 / 10];
      state.ratio = static_cast<float>(p90) / static_cast<float>(width);
      state.has_ratio = true;
    }
  }

  if (state.has_ratio) {
    const float bar = state.threshold * (state.near ? kKeepNearFactor : kBecomeNearFactor);
    state.near = state.ratio >= bar;
  }

  const float target = state.near ? 1.0f : 0.0f;
  // Negative dt counts as zero. Whole seconds are split from the rest so the float sum keeps its
  // precision.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::max(dt, std::chrono::nanoseconds{0}));
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(dt, std::chrono::nanoseconds{0}) - seconds);
  // For dt = 0.1 s the step is 1/3, so a full ramp takes three such frames.
  const float step = std::min(
      (static_cast<float>(nanos.count()) / 1e9f + static_cast<float>(seconds.count())) / kRampSeconds, 1.0f);
  if (target > state.factor) {
    state.factor = std::min(state.factor + step, target);
  } else {
    state.factor = std::max(state.factor - step, target);
  }
  return std::clamp(state.factor, 0.0f, 1.0f);
}

}  // namespace quorrel
