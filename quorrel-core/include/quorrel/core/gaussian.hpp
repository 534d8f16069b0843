#pragma once
// Separable Gaussian blur of RGBA pictures in 32-bit float, used for the blurred
// background. Edges are replicated; each pass rounds its result to whole bytes.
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

}  // namespace quorrel
