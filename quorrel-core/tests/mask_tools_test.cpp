/*
 * Tests single-channel mask filters: sliding min/max along a line, box blur, min/max morphology,
 * block pooling and the bounding box of bytes at or above a threshold. Each routine is compared
 * byte for byte with a plain reference in this file, over random planes of many sizes, radii wider
 * than the plane, and one or three workers. A width, height or factor of zero, or a plane with
 * fewer bytes than its size, must throw std::invalid_argument.
 */
#include "quorrel/core/mask_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include "quorrel/core/worker_pool.hpp"

namespace quorrel {
namespace {

// Seeded, so each plane is reproducible; values run from 0 to max_value inclusive.
std::vector<uint8_t> random_plane(std::size_t n, uint32_t seed, int max_value = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, max_value);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(d(rng));
  return v;
}

// Straight from the definitions, no running sums or queues.
std::vector<uint8_t> naive_box_blur(const std::vector<uint8_t>& src, int w, int h, int r) {
  // A horizontal pass and then a vertical pass, with clamped indices that repeat the edge pixels.
  // Each pass truncates by dividing by k, so that intermediate rounding is part of what the fast
  // blur must match.
  const int k = 2 * r + 1;
  std::vector<int> rows(src.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int s = 0;
      for (int i = x - r; i <= x + r; ++i) s += src[y * w + std::clamp(i, 0, w - 1)];
      rows[y * w + x] = s / k;
    }
  std::vector<uint8_t> out(src.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int s = 0;
      for (int i = y - r; i <= y + r; ++i) s += rows[std::clamp(i, 0, h - 1) * w + x];
      out[y * w + x] = static_cast<uint8_t>(s / k);
    }
  return out;
}

std::vector<uint8_t> naive_morph(const std::vector<uint8_t>& src, int w, int h, int r, bool maximum) {
  std::vector<uint8_t> out(src.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t m = maximum ? 0 : 255;
      // The window is clipped to the plane, which gives the same min or max as repeating the
      // edges.
      for (int yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
        for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx)
          m = maximum ? std::max(m, src[yy * w + xx]) : std::min(m, src[yy * w + xx]);
      out[y * w + x] = m;
    }
  return out;
}

TEST(MaskTools, SlidingMinMaxWorkedValues) {
  struct Case {
    std::vector<uint8_t> line;
    uint32_t radius;
    bool maximum;
    std::vector<uint8_t> expected;
  };
  // Windows are clipped at the line ends; radius 0 is the identity, radius 100 covers the whole
  // line, and an empty line gives an empty result.
  const Case cases[] = {
      {{0, 9, 0, 0}, 1, true, {9, 9, 9, 0}},
      {{0, 9, 0, 0}, 1, false, {0, 0, 0, 0}},
      {{5, 9, 7, 3}, 1, false, {5, 5, 3, 3}},
      {{5, 9, 7, 3}, 0, true, {5, 9, 7, 3}},
      {{5, 9, 7, 3}, 100, true, {9, 9, 9, 9}},
      {{5, 9, 7, 3}, 100, false, {3, 3, 3, 3}},
      {{4, 4, 4, 1, 4}, 1, false, {4, 4, 1, 1, 1}},
      {{7}, 3, true, {7}},
      {{}, 2, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sliding_min_max(c.line, c.radius, c.maximum), c.expected);
  }
}

TEST(MaskTools, BoxBlurOfASinglePixel) {
  std::vector<uint8_t> img(7 * 7, 0);
  img[3 * 7 + 3] = 255;
  const auto out = box_blur(img, 7, 7, 1);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      const bool near = std::abs(x - 3) <= 1 && std::abs(y - 3) <= 1;
      // Row pass: 255 / 3 = 85 on three pixels; column pass: 85 / 3 = 28 on the 3 × 3 block.
      EXPECT_EQ(out[y * 7 + x], near ? 28 : 0) << x << "," << y;
    }
  EXPECT_EQ(box_blur(img, 7, 7, 0), img);
}

TEST(MaskTools, FiltersMatchTheirDefinitions) {
  struct Size {
    uint32_t w, h, r;
  };
  // Radii wider than the picture exercise the replicated and clipped edges.
  const Size sizes[] = {{1, 1, 2},    {13, 1, 2},    {1, 9, 3},   {37, 23, 1}, {37, 23, 6},
                        {130, 70, 40}, {5, 4, 9},     {300, 17, 6}, {17, 300, 13}, {40, 30, 1000},
                        {67, 129, 3}, {71, 45, 0}, {3, 200, 70}};
  // Increments per size, so each size gets different data.
  uint32_t seed = 1;
  for (const auto& s : sizes) {
    const auto img = random_plane(std::size_t{s.w} * s.h, seed++);
    EXPECT_EQ(box_blur(img, s.w, s.h, s.r), naive_box_blur(img, s.w, s.h, s.r)) << s.w << "x" << s.h;
    for (bool maximum : {true, false}) {
      EXPECT_EQ(morph_filter(img, s.w, s.h, s.r, maximum), naive_morph(img, s.w, s.h, s.r, maximum))
          << s.w << "x" << s.h << " max=" << maximum;
    }
  }
}

TEST(MaskTools, WideBoxesDivideExactly) {
  // Beyond the reciprocal's exact range the blur falls back to division.
  const std::vector<uint8_t> flat(3 * 2, 255);
  for (uint32_t r : {2051u, 2052u, 5000u}) {
    // With k in the thousands, a flat 255 plane must stay exactly 255.
    EXPECT_EQ(box_blur(flat, 3, 2, r), flat) << r;
  }
  // k = 181 is the widest box divided in 16-bit lanes, k = 255 the widest divided by the
  // 32-bit reciprocal.
  for (uint32_t r : {90u, 91u, 126u, 127u, 128u}) {
    auto img = random_plane(300 * 260, 9);
    EXPECT_EQ(box_blur(img, 300, 260, r), naive_box_blur(img, 300, 260, r)) << r;
  }
  auto img = random_plane(60 * 50, 10);
  // r = 2100 makes k = 4201 on random data, past the reciprocal's range.
  EXPECT_EQ(box_blur(img, 60, 50, 2100), naive_box_blur(img, 60, 50, 2100));
}

TEST(MaskTools, PoolDownscale) {
  // 5 × 3 with factor 2: one row of two blocks; the odd column and row are dropped.
  const std::vector<uint8_t> img = {1, 2, 3, 4, 200,  //
                                    5, 7, 9, 250, 200,  //
                                    99, 99, 99, 99, 99};
  // Max of {1, 2, 5, 7} is 7 and of {3, 4, 9, 250} is 250.
  EXPECT_EQ(pool_downscale(img, 5, 3, 2, true), (std::vector<uint8_t>{7, 250}));
  EXPECT_EQ(pool_downscale(img, 5, 3, 2, false), (std::vector<uint8_t>{3, 66}));  // 15÷4, 266÷4
  EXPECT_EQ(pool_downscale(img, 5, 3, 1, false), img);
  // Factor 4 exceeds the height of 3, so no whole block fits and the result is empty.
  EXPECT_TRUE(pool_downscale(img, 5, 3, 4, true).empty());
  // Factor 3 leaves one 3 × 3 block, whose maximum is in the last row.
  EXPECT_EQ(pool_downscale(img, 5, 3, 3, true), (std::vector<uint8_t>{99}));
}

// Makes w/f × h/f blocks, rounded down, and truncates the average by integer division.
std::vector<uint8_t> naive_pool(const std::vector<uint8_t>& src, int w, int h, int f, bool maximum) {
  std::vector<uint8_t> out;
  for (int oy = 0; oy < h / f; ++oy)
    for (int ox = 0; ox < w / f; ++ox) {
      int m = 0, s = 0;
      for (int y = oy * f; y < oy * f + f; ++y)
        for (int x = ox * f; x < ox * f + f; ++x) {
          m = std::max<int>(m, src[y * w + x]);
          s += src[y * w + x];
        }
      out.push_back(static_cast<uint8_t>(maximum ? m : s / (f * f)));
    }
  return out;
}

TEST(MaskTools, PoolDownscaleMatchesItsDefinition) {
  // Widths that leave every tail of the wide steps, and factors with and without one.
  struct Case {
    uint32_t w, h, f;
  };
  const Case cases[] = {{2, 2, 2},   {17, 5, 2},  {31, 9, 2},   {37, 8, 4},  {67, 13, 4},
                        {19, 7, 3},  {43, 21, 5}, {641, 361, 2}, {1283, 723, 4}};
  for (const auto& c : cases) {
    const auto img = random_plane(std::size_t{c.w} * c.h, c.w * 7 + c.f);
    for (const bool maximum : {false, true}) {
      const auto expected = naive_pool(img, c.w, c.h, c.f, maximum);
      EXPECT_EQ(pool_downscale(img, c.w, c.h, c.f, maximum), expected) << c.w << "x" << c.h << "/" << c.f;
      // Sized exactly and filled with 7; pool_downscale_into writes into the caller's buffer.
      std::vector<uint8_t> into(expected.size(), 7);
      pool_downscale_into(img.data(), c.w, c.h, c.f, maximum, into.data());
      EXPECT_EQ(into, expected);
    }
  }
}

TEST(MaskTools, BoundingBox) {
  std::vector<uint8_t> mask(10 * 12, 0);
  EXPECT_FALSE(bounding_box(mask, 10, 12, 128).has_value());
  mask[7 * 10 + 5] = 128;  // equal to the threshold qualifies
  // The box is {x0, y0, x1, y1} with inclusive ends.
  EXPECT_EQ(bounding_box(mask, 10, 12, 128), (BoundingBox{5, 7, 5, 7}));
  EXPECT_FALSE(bounding_box(mask, 10, 12, 129).has_value());
  mask[2 * 10 + 8] = 255;
  mask[9 * 10 + 1] = 200;
  mask[9 * 10 + 0] = 127;
  // Points (5,7), (8,2) and (1,9) give x 1..8 and y 2..9; (0,9) holds 127, below the threshold,
  // and is left out.
  EXPECT_EQ(bounding_box(mask, 10, 12, 128), (BoundingBox{1, 2, 8, 9}));
  // Threshold 0 admits every byte, so the box is the whole plane.
  EXPECT_EQ(bounding_box(mask, 10, 12, 0), (BoundingBox{0, 0, 9, 11}));
}

TEST(MaskTools, SameResultWithOneAndThreeWorkers) {
  // Large enough to be handed to the workers at all.
  const uint32_t w = 641, h = 361;
  const auto img = random_plane(std::size_t{w} * h, 42);
  auto run = [&] {
    std::vector<std::vector<uint8_t>> r;
    r.push_back(box_blur(img, w, h, 2));
    r.push_back(box_blur(img, w, h, 8));
    r.push_back(morph_filter(img, w, h, 6, true));
    r.push_back(morph_filter(img, w, h, 3, false));
    r.push_back(pool_downscale(img, w, h, 2, false));
    r.push_back(pool_downscale(img, w, h, 4, true));
    const auto box = bounding_box(img, w, h, 250);
    r.push_back({static_cast<uint8_t>(box->x0), static_cast<uint8_t>(box->y0), static_cast<uint8_t>(box->x1),
                 static_cast<uint8_t>(box->y1)});
    return r;
  };
  std::vector<std::vector<uint8_t>> one, three;
  {
    pool::ScopedWorkers scoped(1);
    one = run();
  }
  {
    pool::ScopedWorkers scoped(3);
    three = run();
  }
  // The worker count must not change any byte, and the results must also match the references.
  EXPECT_EQ(one, three);
  EXPECT_EQ(three[0], naive_box_blur(img, w, h, 2));
  EXPECT_EQ(three[1], naive_box_blur(img, w, h, 8));
  EXPECT_EQ(three[2], naive_morph(img, w, h, 6, true));
}

TEST(MaskTools, BrokenSizesThrow) {
  const std::vector<uint8_t> img(12, 1);
  EXPECT_THROW(box_blur(img, 0, 3, 1), std::invalid_argument);
  EXPECT_THROW(box_blur(img, 4, 4, 1), std::invalid_argument);  // 16 > 12 bytes
  EXPECT_THROW(morph_filter(img, 4, 0, 1, true), std::invalid_argument);
  // 5 × 3 = 15 bytes are needed but only 12 are given.
  EXPECT_THROW(morph_filter(img, 5, 3, 1, true), std::invalid_argument);
  EXPECT_THROW(pool_downscale(img, 4, 3, 0, true), std::invalid_argument);
  EXPECT_THROW(pool_downscale(img, 13, 1, 2, true), std::invalid_argument);
  EXPECT_THROW(bounding_box(img, 0, 0, 1), std::invalid_argument);
  EXPECT_THROW(bounding_box(img, 4, 4, 1), std::invalid_argument);
  EXPECT_NO_THROW(box_blur(img, 4, 3, 1));
  EXPECT_NO_THROW(box_blur(img, 3, 3, 1));  // more bytes than needed is fine
}

}  // namespace
}  // namespace quorrel
