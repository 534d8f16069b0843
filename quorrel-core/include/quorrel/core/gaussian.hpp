#pragma once
// Separable Gaussian blur of RGBA pictures in 32-bit float, used for the blurred
// background. Edges are replicated; each pass rounds its result to whole bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorrel {

// Number of taps for a standard deviation: the integer part of
// max(((sigma - 0.8) / 0.3 + 1) * 2 + 1, 3), made odd. A kernel longer than max_length
// (itself odd and at least 3) is cut to max_length, so a huge sigma costs no more than
// a picture can use.
uint32_t gaussian_kernel_length(float sigma, uint32_t max_length);

// Longest kernel worth running over a picture of this size: beyond a half-width of the
// longer side every further tap only reads a replicated edge pixel again.
uint32_t gaussian_max_length(uint32_t width, uint32_t height);

// Weights exp(-x^2 / (2 sigma^2)) for x = -(n-1)/2 .. (n-1)/2, divided by their sum.
std::vector<float> gaussian_kernel(float sigma, uint32_t length);

// Blurs width x height RGBA pixels (all four channels) with the Gaussian of the given
// sigma, its kernel capped by gaussian_max_length. Returns nothing usable (an empty
// vector) when the size is zero or the bytes are fewer than the size needs.
std::vector<uint8_t> gaussian_blur_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, float sigma);

namespace detail {

// The two passes of gaussian_blur_rgba one row at a time, for callers that do their own
// row work in the same pass (the blurred background): the bytes are exactly those of
// gaussian_blur_rgba. width and height must not be zero.
class GaussianRows {
 public:
  GaussianRows(float sigma, uint32_t width, uint32_t height);

  // The horizontal pass of one row of width RGBA pixels: width * 4 floats, each a
  // rounded byte.
  void horizontal(const uint8_t* row, float* out) const;
  // Output row y of the vertical pass over all height rows of the horizontal pass
  // (width * 4 floats each, one after the other): width * 4 bytes.
  void vertical(const float* rows, std::size_t y, uint8_t* out) const;

  uint32_t taps() const { return static_cast<uint32_t>(kernel_.size()); }

 private:
  std::vector<float> kernel_;
  std::size_t width_;
  std::size_t height_;
  std::size_t half_;
};

}  // namespace detail

}  // namespace quorrel
