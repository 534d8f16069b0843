/*
 * Tests the separable Gaussian blur. gaussian_kernel_length picks an odd tap count from sigma
 * under a cap, and gaussian_max_length derives that cap from the picture's longer side.
 * gaussian_kernel gives normalised, symmetric weights. gaussian_blur_rgba blurs every channel
 * along rows, then along columns, reading clamped edge pixels and rounding to bytes after each
 * pass. A plain reference implementation fixes the exact bytes the optimised blur must produce.
 */
#include "quorrel/core/gaussian.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <algorithm>
#include <cmath>
#include <vector>

#include "quorrel/core/compositor.hpp"

namespace quorrel {
namespace {

TEST(GaussianKernel, LengthRule) {
  struct Case { float sigma; uint32_t cap; uint32_t want; };
  // The length is rounded down and an even result is raised by one, so 4 becomes 5 and a cap of 8
  // becomes 9. Odd lengths keep a centre tap.
  for (const Case c : {Case{3.0f, 321, 17},   // radius 24 at 1280x720: 17.67 -> 17
                       Case{1.0f, 321, 5},    // 4.33 -> 4, made odd
                       Case{0.5f, 321, 3},    // below the minimum of 3
                       Case{6.0f, 321, 37},   // 37.67 -> 37
                       Case{3.0f, 9, 9},      // capped
                       Case{3.0f, 8, 9},      // a cap is made odd
                       Case{5.4e8f, 321, 321},  // radius 2^32-1 shrunk by 8
                       Case{1e30f, 181, 181}}) {
    EXPECT_EQ(gaussian_kernel_length(c.sigma, c.cap), c.want) << c.sigma << " cap " << c.cap;
  }
}

TEST(GaussianKernel, CapFollowsTheLongerSide) {
  // The cap is twice the longer side plus one: 2 * 160 + 1 = 321, and a 1x1 picture gets 3.
  EXPECT_EQ(gaussian_max_length(160, 90), 321u);
  EXPECT_EQ(gaussian_max_length(90, 160), 321u);
  EXPECT_EQ(gaussian_max_length(1, 1), 3u);
  // The usual background blur keeps its full kernel.
  EXPECT_EQ(gaussian_kernel_length(blur_sigma(24, 8), gaussian_max_length(160, 90)), 17u);
}

TEST(GaussianKernel, NormalisedAndSymmetric) {
  const std::vector<float> k = gaussian_kernel(3.0f, 17);
  ASSERT_EQ(k.size(), 17u);
  // Weights summing to 1 are what keep a constant picture constant, as checked further down.
  EXPECT_NEAR(std::accumulate(k.begin(), k.end(), 0.0), 1.0, 1e-6);
  // Mirrored taps must be bit-identical, not just close.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(k[i], k[16 - i]);
  EXPECT_GT(k[8], k[7]);
}

// sigma 1 gives five taps 0.0545, 0.2442, 0.4026, 0.2442, 0.0545.
TEST(GaussianBlur, ImpulseAndReplicatedEdgeAlongBothAxes) {
  struct Case { std::vector<uint8_t> line; std::vector<uint8_t> want; };
  // The impulse centre gets 255 * 0.4026 ≈ 102.7, rounded to 103. At the left edge, pixel 0's taps
  // at -2, -1 and 0 all read pixel 0: (0.0545 + 0.2442 + 0.4026) * 255 ≈ 178.8, rounded to 179.
  for (const Case& c : {Case{{0, 0, 255, 0, 0}, {14, 62, 103, 62, 14}},
                        Case{{255, 0, 0, 0, 0}, {179, 76, 14, 0, 0}},   // taps past the edge read pixel 0
                        Case{{0, 0, 0, 0, 255}, {0, 0, 14, 76, 179}}}) {
    std::vector<uint8_t> rgba;
    for (uint8_t v : c.line) rgba.insert(rgba.end(), {v, v, v, v});
    for (const bool across : {true, false}) {
      // A 5x1 picture puts the line through the row pass and a 1x5 picture through the column
      // pass. In each case the other pass sees one pixel, whose clamped taps sum back to its own
      // value.
      const uint32_t w = across ? 5 : 1, h = across ? 1 : 5;
      const std::vector<uint8_t> out = gaussian_blur_rgba(rgba, w, h, 1.0f);
      ASSERT_EQ(out.size(), rgba.size());
      for (std::size_t i = 0; i < 5; ++i) {
        for (std::size_t ch = 0; ch < 4; ++ch) {
          EXPECT_EQ(out[i * 4 + ch], c.want[i]) << "pixel " << i << " across " << across;
        }
      }
    }
  }
}

// Plain per-pixel sums in tap order with clamped indices, rounded after each pass: what
// the padded, blocked kernel must reproduce exactly, in its blocks and in its tails.
std::vector<uint8_t> reference_blur(const std::vector<uint8_t>& rgba, int w, int h, float sigma) {
  // Uses the same length rule as the blur, so tap counts match.
  const uint32_t n = gaussian_kernel_length(sigma, gaussian_max_length(w, h));
  const std::vector<float> k = gaussian_kernel(sigma, n);
  const int half = static_cast<int>(n / 2);
  const auto round_byte = [](float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); };
  std::vector<uint8_t> across(rgba.size()), out(rgba.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (int t = 0; t < static_cast<int>(n); ++t) {
          // Clamping the index replicates edge pixels for taps that fall outside the picture.
          const int sx = std::clamp(x + t - half, 0, w - 1);
          acc = acc + k[t] * static_cast<float>(rgba[(y * w + sx) * 4 + c]);
        }
        // Rounded to bytes between passes, so the column pass sums rounded bytes rather than
        // floats; the blur must do the same to match exactly.
        across[(y * w + x) * 4 + c] = round_byte(acc);
      }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        float acc = 0.0f;
        for (int t = 0; t < static_cast<int>(n); ++t) {
          const int sy = std::clamp(y + t - half, 0, h - 1);
          acc = acc + k[t] * static_cast<float>(across[(sy * w + x) * 4 + c]);
        }
        out[(y * w + x) * 4 + c] = round_byte(acc);
      }
  return out;
}

TEST(GaussianBlur, MatchesPlainSums) {
  std::mt19937 gen(11);
  struct Case { int w, h; float sigma; };
  // Odd sizes, a full 160x90 picture, a tall narrow one, and a 3-row picture whose 7.5 sigma
  // kernel is far longer than its height.
  for (const Case c : {Case{37, 23, 3.0f}, Case{160, 90, 3.0f}, Case{8, 40, 1.0f}, Case{19, 3, 7.5f}}) {
    std::vector<uint8_t> rgba(std::size_t(c.w) * c.h * 4);
    // About a quarter of the bytes are forced to 255, so saturated values and rounding near the
    // top are exercised.
    for (auto& b : rgba) b = static_cast<uint8_t>(gen() % 4 == 0 ? 255 : gen());
    EXPECT_EQ(gaussian_blur_rgba(rgba, c.w, c.h, c.sigma), reference_blur(rgba, c.w, c.h, c.sigma))
        << c.w << "x" << c.h << " sigma " << c.sigma;
  }
}

TEST(GaussianBlur, ConstantPictureStaysConstant) {
  const uint32_t w = 37, h = 23;
  std::vector<uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 0; rgba[i + 1] = 128; rgba[i + 2] = 255; rgba[i + 3] = 77;
  }
  // Includes a sigma so large that its length is capped.
  for (float sigma : {1.0f, 3.0f, 40.0f, 5.4e8f}) EXPECT_EQ(gaussian_blur_rgba(rgba, w, h, sigma), rgba) << sigma;
}

TEST(GaussianBlur, HugeSigmaIsCappedAndStillBlursStrongly) {
  // Left half black, right half white: the huge kernel spreads both across the picture.
  const uint32_t w = 160, h = 90;
  std::vector<uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = w / 2; x < w; ++x)
      for (std::size_t c = 0; c < 4; ++c) rgba[(y * w + x) * 4 + c] = 255;
  // With the cap, the kernel has 2 * 160 + 1 = 321 taps, twice the picture's width.
  const std::vector<uint8_t> out = gaussian_blur_rgba(rgba, w, h, 5.4e8f);
  ASSERT_EQ(out.size(), rgba.size());
  EXPECT_GT(out[0], 40);                       // black edge pulled far towards white
  EXPECT_LT(out[(w - 1) * 4], 215);            // and the white edge towards black
  for (std::size_t x = 1; x < w; ++x) {
    EXPECT_LE(std::abs(int(out[x * 4]) - int(out[(x - 1) * 4])), 3) << x;  // no hard edge left
  }
}

TEST(GaussianBlur, BadSizesGiveNothing) {
  const std::vector<uint8_t> rgba(4 * 6);
  EXPECT_TRUE(gaussian_blur_rgba(rgba, 0, 6, 3.0f).empty());
  EXPECT_TRUE(gaussian_blur_rgba(rgba, 6, 0, 3.0f).empty());
  EXPECT_TRUE(gaussian_blur_rgba(rgba, 3, 3, 3.0f).empty());  // 24 bytes for 9 pixels
  // A 3x2 picture matches the 24 bytes exactly and gives a same-sized result.
  EXPECT_EQ(gaussian_blur_rgba(rgba, 3, 2, 3.0f).size(), rgba.size());
}

}  // namespace
}  // namespace quorrel
