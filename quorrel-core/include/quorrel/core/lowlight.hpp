#pragma once
// Low-light correction: when the picture is dark, the frames the networks see are
// brightened with a gamma curve, and the foreground colours the matting network returns
// are passed back through the inverse curve so they keep the camera's brightness.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "quorrel/core/frame.hpp"

namespace quorrel {

class LowLight {
 public:
  // Neutral: gamma 1.0, both tables the identity.
  LowLight();

  // Re-estimates gamma from one pixel in seven of `frame.rgba` and rebuilds the tables
  // when the estimate moved far enough (or returns to neutral).
  void update(const Frame& frame);

  // Nothing while idle; otherwise a new frame of the same size with every colour byte
  // brightened and every alpha byte 255, without alpha mask and foreground colours.
  std::optional<Frame> brighten(const Frame& frame) const;
  // The same into `out`, whose buffer is reused from frame to frame; false (and `out`
  // untouched) while idle.
  bool brighten_into(const Frame& frame, Frame& out) const;

  // While active, maps every byte through the inverse curve; while idle touches nothing.
  void restore_in_place(std::span<uint8_t> bytes) const;

  // Correction is on while gamma ≤ 0.98.
  bool active() const { return gamma_ <= 0.98f; }
  float gamma() const { return gamma_; }
  const std::array<uint8_t, 256>& forward() const { return forward_; }
  const std::array<uint8_t, 256>& inverse() const { return inverse_; }

  // The exponent that brings a picture of mean luma `mean` to about 118, within 0.45..1.0.
  static float candidate_gamma(float mean);

 private:
  std::array<uint8_t, 256> forward_;
  std::array<uint8_t, 256> inverse_;
  float gamma_ = 1.0f;
};

}  // namespace quorrel
