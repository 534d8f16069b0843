#include "quorrel/core/gaussian.hpp"

#include <algorithm>
#include <cmath>

namespace quorrel {
namespace {

// Round half away from zero into a byte; NaN and negatives give 0, the top saturates.
inline uint8_t round_to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  const float whole = static_cast<float>(static_cast<int>(v));
  // v - whole is exact here, so the half test is exact too.
  return static_cast<uint8_t>(static_cast<int>(whole) + (v - whole >= 0.5f ? 1 : 0));
}

}  // namespace

uint32_t gaussian_max_length(uint32_t width, uint32_t height) {
  const uint64_t half = std::max<uint64_t>(std::max(width, height), 1);
  return static_cast<uint32_t>(std::min<uint64_t>(2 * half + 1, 0xFFFFFFFFu));
}

uint32_t gaussian_kernel_length(float sigma, uint32_t max_length) {
  max_length = std::max<uint32_t>(max_length | 1u, 3);
  const float raw = std::max(((sigma - 0.8f) / 0.3f + 1.0f) * 2.0f + 1.0f, 3.0f);
  // The comparison also keeps NaN and values beyond 32 bits away from the conversion.
  if (!(raw < static_cast<float>(max_length))) return max_length;
  uint32_t n = static_cast<uint32_t>(raw);
  if (n % 2 == 0) n += 1;
  return std::min(n, max_length);
}

std::vector<float> gaussian_kernel(float sigma, uint32_t length) {
  std::vector<float> weights(length);
  const int half = static_cast<int>(length / 2);
  const float two_sigma_sq = 2.0f * sigma * sigma;
  float sum = 0.0f;
  for (int i = 0; i < static_cast<int>(length); ++i) {
    const float x = static_cast<float>(i - half);
    weights[i] = std::exp(-(x * x) / two_sigma_sq);
    sum += weights[i];
  }
  for (float& w : weights) w /= sum;
  return weights;
}

std::vector<uint8_t> gaussian_blur_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, float sigma) {
  const std::size_t w = width, h = height;
  if (w == 0 || h == 0 || rgba.size() / 4 / w < h) return {};
  const std::size_t stride = w * 4;
  const uint32_t n = gaussian_kernel_length(sigma, gaussian_max_length(width, height));
  const std::vector<float> kernel = gaussian_kernel(sigma, n);
  const std::size_t half = n / 2;

  // Horizontal pass. Each row is padded with copies of its edge pixels, then every tap
  // adds its weighted, shifted row to the sums: the same order of additions for every
  // output value, and a loop the compiler can vectorise.
  std::vector<uint8_t> across(w * h * 4);
  std::vector<float> padded((w + 2 * half) * 4);
  std::vector<float> sums(stride);
  for (std::size_t y = 0; y < h; ++y) {
    const uint8_t* row = rgba.data() + y * stride;
    for (std::size_t i = 0; i < w + 2 * half; ++i) {
      const std::size_t sx = std::min(i > half ? i - half : 0, w - 1);
      for (std::size_t c = 0; c < 4; ++c) padded[i * 4 + c] = static_cast<float>(row[sx * 4 + c]);
    }
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (std::size_t k = 0; k < n; ++k) {
      const float wk = kernel[k];
      const float* src = padded.data() + k * 4;
      for (std::size_t i = 0; i < stride; ++i) sums[i] += wk * src[i];
    }
    uint8_t* out = across.data() + y * stride;
    for (std::size_t i = 0; i < stride; ++i) out[i] = round_to_byte(sums[i]);
  }

  // Vertical pass over the rounded rows, kept once as floats.
  std::vector<float> rows(across.size());
  for (std::size_t i = 0; i < across.size(); ++i) rows[i] = static_cast<float>(across[i]);
  std::vector<uint8_t> result(w * h * 4);
  for (std::size_t y = 0; y < h; ++y) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t sy = std::min(y + k > half ? y + k - half : 0, h - 1);
      const float wk = kernel[k];
      const float* src = rows.data() + sy * stride;
      for (std::size_t i = 0; i < stride; ++i) sums[i] += wk * src[i];
    }
    uint8_t* out = result.data() + y * stride;
    for (std::size_t i = 0; i < stride; ++i) out[i] = round_to_byte(sums[i]);
  }
  return result;
}

}  // namespace quorrel
