/*
 * Tests the guided filter, which upsamples an n x c mask to W x H, steered by an n x c guide and a
 * W x H full-size guide. Per low-resolution pixel, it derives coefficients a and b from 9x9 box
 * means of guide, mask, guide squared and guide times mask, with 0.004 added to the variance. It
 * then box-means a and b again, samples them bilinearly at full size, and outputs b + a * full /
 * 255, clamped to 0..1 and scaled to a byte. The tests compare against a double-precision
 * definition and against the exposed building blocks. They also check a GuidedGuide reused over
 * several masks, per-row hooks, worker independence and size checks.
 */
#include "quorrel/core/guided.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/testing/pixels.hpp"

namespace quorrel {
namespace {

using testing::random_bytes;

// The filter as defined, in double precision with direct sums and direct bilinear sampling.
std::vector<uint8_t> reference_guided(const std::vector<uint8_t>& mask, const std::vector<uint8_t>& guide, int n,
                                      int c, const std::vector<uint8_t>& full, int W, int H) {
  // Each mean covers a 9x9 window with indices clamped into the n x c plane, so edge pixels repeat
  // and the divisor is always 81.
  auto mean9 = [&](const std::vector<double>& x) {
    std::vector<double> out(x.size());
    for (int y = 0; y < c; ++y)
      for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int dy = -4; dy <= 4; ++dy)
          for (int dx = -4; dx <= 4; ++dx) s += x[std::clamp(y + dy, 0, c - 1) * n + std::clamp(i + dx, 0, n - 1)];
        out[y * n + i] = s / 81;
      }
    return out;
  };
  std::vector<double> I(n * c), p(n * c), II(n * c), Ip(n * c);
  for (int k = 0; k < n * c; ++k) {
    I[k] = guide[k] / 255.0;
    p[k] = mask[k] / 255.0;
    II[k] = I[k] * I[k];
    Ip[k] = I[k] * p[k];
  }
  auto mI = mean9(I), mp = mean9(p), cI = mean9(II), cIp = mean9(Ip);
  std::vector<double> a(n * c), b(n * c);
  for (int k = 0; k < n * c; ++k) {
    // a is the local guide/mask covariance over the guide's variance plus 0.004. A flat guide
    // makes both terms near 0, so a ≈ 0 and b falls back to the mask's mean.
    a[k] = (cIp[k] - mI[k] * mp[k]) / (cI[k] - mI[k] * mI[k] + 0.004);
    b[k] = mp[k] - a[k] * mI[k];
  }
  auto ma = mean9(a), mb = mean9(b);
  // Maps output index X of L onto input N at centre s = (X + 0.5) * N / L - 0.5, taking floor(s)
  // and the next index, clamped to N - 1, with the fraction as weight. For example, X = 1, L =
  // 1280, N = 640 gives s = 0.25, indices 0 and 1 and weight 0.25. X = 0 gives s = -0.25, which
  // clamps to index 0 with weight 0.
  auto pos = [](int X, int L, int N, int& i0, int& i1, double& w) {
    const double s = (X + 0.5) * N / L - 0.5;
    const int f = std::max(static_cast<int>(std::floor(s)), 0);
    i0 = std::min(f, N - 1);
    i1 = std::min(f + 1, N - 1);
    w = std::clamp(s - f, 0.0, 1.0);
  };
  std::vector<uint8_t> out(W * H);
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) {
      int x0, x1, y0, y1;
      double wx, wy;
      pos(X, W, n, x0, x1, wx);
      pos(Y, H, c, y0, y1, wy);
      auto lerp = [&](const std::vector<double>& m) {
        return (1 - wy) * ((1 - wx) * m[y0 * n + x0] + wx * m[y0 * n + x1]) +
               wy * ((1 - wx) * m[y1 * n + x0] + wx * m[y1 * n + x1]);
      };
      // The full-size guide pixel, not the low-resolution one, scales a, so edges follow the full
      // picture.
      const double q = lerp(mb) + lerp(ma) * full[Y * W + X] / 255.0;
      // Adding 0.5 before truncating rounds to the nearest byte.
      out[Y * W + X] = static_cast<uint8_t>(std::clamp(q, 0.0, 1.0) * 255 + 0.5);
    }
  return out;
}

TEST(GuidedFilter, SamplePositions) {
  struct Case {
    uint32_t X, L, N, i0, i1;
    float w;
  };
  const Case cases[] = {
      {0, 1280, 640, 0, 1, 0.0f},      {1, 1280, 640, 0, 1, 0.25f},  {2, 1280, 640, 0, 1, 0.75f},
      {1279, 1280, 640, 639, 639, 0.25f}, {0, 720, 360, 0, 1, 0.0f}, {719, 720, 360, 359, 359, 0.25f},
      {0, 1, 1, 0, 0, 0.0f},           {5, 9, 1, 0, 0, 5.5f / 9.0f - 0.5f},
  };
  // X = 1279 gives s = 639.25: both indices clamp to 639 while the weight keeps 0.25, which has no
  // effect because both sides read the same value. For L = 9 and N = 1 the weight is 5.5 / 9 -
  // 0.5.
  for (const auto& c : cases) {
    const SamplePosition p = sample_position(c.X, c.L, c.N);
    EXPECT_EQ(p.i0, c.i0) << c.X;
    EXPECT_EQ(p.i1, c.i1) << c.X;
    EXPECT_FLOAT_EQ(p.weight, c.w) << c.X;
  }
  // Same size: the identity with weight 0.
  const auto same = sample_positions(37, 37);
  for (uint32_t x = 0; x < 37; ++x) {
    EXPECT_EQ(same[x].i0, x);
    EXPECT_EQ(same[x].weight, 0.0f);
  }
}

TEST(GuidedFilter, OutputConversion) {
  struct Case {
    float q;
    uint8_t expected;
  };
  // 0.5 * 255 + 0.5 = 128. Values below 0 and NaN give 0, while values above 1 and infinity give
  // 255.
  const Case cases[] = {{0.5f, 128}, {-0.1f, 0}, {1.3f, 255}, {0.0f, 0}, {1.0f, 255}, {NAN, 0}, {INFINITY, 255}};
  for (const auto& c : cases) {
    // 19 pixels: the wide lanes and the pixels left over after them.
    const std::vector<float> zero(19, 0.0f), b(19, c.q);
    const std::vector<uint8_t> full(19, 200);
    std::vector<uint8_t> out(19);
    // With both a rows zero and both b rows equal to q, the output is q whatever the vertical
    // weight and the full guide, so only the clamp and the byte conversion are tested.
    guided_upsample_row(zero, zero, b, b, 0.3f, full, out);
    for (uint8_t v : out) EXPECT_EQ(v, c.expected) << c.q;
  }
}

TEST(GuidedFilter, FullMaskStaysFull) {
  const auto guide = random_bytes(64 * 36, 1);
  const auto full = random_bytes(128 * 72, 2);
  const std::vector<uint8_t> mask(64 * 36, 255);
  // A constant mask has no covariance with the guide, so a = 0 and b = 1 give 255 everywhere
  // whatever the guides hold.
  const auto out = guided_filter(mask, guide, 64, 36, full, 128, 72);
  ASSERT_EQ(out.size(), full.size());
  for (auto v : out) ASSERT_EQ(v, 255);
}

TEST(GuidedFilter, UniformGuideGivesTheSmoothedMask) {
  // a ≈ 0, so the output is the interpolated mean of the mask's mean.
  std::vector<uint8_t> mask(40 * 20, 0);
  for (int y = 0; y < 20; ++y)
    for (int x = 20; x < 40; ++x) mask[y * 40 + x] = 255;
  const std::vector<uint8_t> guide(40 * 20, 90);
  const std::vector<uint8_t> full(80 * 40, 170);
  const auto out = guided_filter(mask, guide, 40, 20, full, 80, 40);
  // Far from the mask edge the 9x9 means are pure 0 or pure 255, while the middle column blends
  // both.
  EXPECT_EQ(out[10 * 80 + 0], 0);
  EXPECT_EQ(out[10 * 80 + 79], 255);
  EXPECT_GT(out[10 * 80 + 40], 100);
  EXPECT_LT(out[10 * 80 + 40], 155);
  // Every row equals row 0 at column 40 because the mask and guide do not vary vertically.
  for (int y = 1; y < 40; ++y) EXPECT_EQ(out[y * 80 + 40], out[40]);  // no vertical structure
}

TEST(GuidedFilter, MatchesTheDefinition) {
  struct Size {
    uint32_t n, c, W, H;
  };
  // Upsampling by 2, the same size, odd ratios and sizes below the 9 × 9 window.
  const Size sizes[] = {{32, 18, 64, 36}, {25, 13, 25, 13}, {20, 12, 47, 29}, {3, 2, 7, 5}, {1, 1, 4, 3}};
  uint32_t seed = 10;
  for (const auto& s : sizes) {
    // A smooth guide correlated with the mask so a is far from 0.
    auto mask = random_bytes(s.n * s.c, seed++);
    auto guide = mask;
    // g / 2 + 40 keeps the guide in 40..167 and monotone in the mask, so covariance and a stay
    // large.
    for (auto& g : guide) g = static_cast<uint8_t>(g / 2 + 40);
    const auto full = random_bytes(s.W * s.H, seed++);
    const auto out = guided_filter(mask, guide, s.n, s.c, full, s.W, s.H);
    const auto ref = reference_guided(mask, guide, s.n, s.c, full, s.W, s.H);
    ASSERT_EQ(out.size(), ref.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Float arithmetic may differ from the double reference by at most one byte.
      ASSERT_LE(std::abs(int(out[i]) - int(ref[i])), 1) << s.n << "x" << s.c << " at " << i;
    }
  }
}

TEST(GuidedFilter, SameResultWithOneAndThreeWorkers) {
  // Large enough to be shared out, with a last column band and strip of their own size.
  const auto mask = random_bytes(330 * 190, 5);
  const auto guide = random_bytes(330 * 190, 6);
  const auto full = random_bytes(660 * 380, 7);
  // Runs the filter with one worker and with three, and the outputs must be bit-identical, so how
  // the work is shared out cannot change the float results.
  const auto [one, three] =
      testing::with_one_and_three_workers([&] { return guided_filter(mask, guide, 330, 190, full, 660, 380); });
  EXPECT_EQ(one, three);
}

// The fused filter against its exposed building blocks put together one step at a time:
// the same float operations in the same order, so the same bytes.
std::vector<uint8_t> from_building_blocks(const std::vector<uint8_t>& mask, const std::vector<uint8_t>& guide,
                                          uint32_t n, uint32_t c, const std::vector<uint8_t>& full, uint32_t W,
                                          uint32_t H) {
  // Gets a and b from the same 9x9 statistics, then box-means each plane, as the fused filter
  // does.
  const GuidedCoefficients k = guided_coefficients(mask, guide, n, c);
  const std::vector<float> ma = box_mean(k.a, n, c);
  const std::vector<float> mb = box_mean(k.b, n, c);
  const std::vector<SamplePosition> columns = sample_positions(W, n);
  // Interpolates one input row of a plane horizontally to W values, using the column positions
  // computed once.
  auto along_x = [&](const std::vector<float>& plane, uint32_t row) {
    std::vector<float> out(W);
    for (uint32_t x = 0; x < W; ++x) {
      const SamplePosition& p = columns[x];
      out[x] = (1.0f - p.weight) * plane[row * n + p.i0] + p.weight * plane[row * n + p.i1];
    }
    return out;
  };
  std::vector<uint8_t> out(std::size_t{W} * H);
  for (uint32_t Y = 0; Y < H; ++Y) {
    // Each output row first interpolates the two input rows it falls between horizontally, then
    // blends them vertically by r.weight. This is the order in which the fused filter must compute
    // to give equal bytes.
    const SamplePosition r = sample_position(Y, H, c);
    const auto at = along_x(ma, r.i0), ab = along_x(ma, r.i1), bt = along_x(mb, r.i0), bb = along_x(mb, r.i1);
    const float wt = 1.0f - r.weight;
    for (uint32_t X = 0; X < W; ++X) {
      const float A = wt * at[X] + r.weight * ab[X];
      const float B = wt * bt[X] + r.weight * bb[X];
      const float q = B + A * (static_cast<float>(full[std::size_t{Y} * W + X]) / 255.0f);
      // NaN fails q > 0 and so yields 0, which matches the conversion test above.
      const float t = q > 0.0f ? (q < 1.0f ? q : 1.0f) : 0.0f;
      out[std::size_t{Y} * W + X] = static_cast<uint8_t>(t * 255.0f + 0.5f);
    }
  }
  return out;
}

TEST(GuidedFilter, PreparedGuideGivesTheSameBytesForEveryMask) {
  struct Size {
    uint32_t n, c, W, H;
  };
  // Wider than one column band, an odd ratio, doublings and row groups whose rows end off
  // the wide lanes, and sizes below the 9 × 9 window.
  const Size sizes[] = {{160, 90, 320, 180}, {70, 13, 203, 40}, {37, 11, 74, 22},
                        {2, 2, 4, 4},        {3, 17, 6, 34},    {3, 2, 7, 5}};
  uint32_t seed = 40;
  for (const auto& s : sizes) {
    auto guide = random_bytes(s.n * s.c, seed++);
    const auto full = random_bytes(s.W * s.H, seed++);
    // The guide's statistics made at once, or by the first filter along it.
    // Not kept for the next mask either.
    GuidedGuide prepared, assigned, single;
    // prepare makes the guide's statistics at once, assign leaves them to the first filter along
    // the guide, and the false flag stops them being kept for the next mask.
    prepared.prepare(guide, s.n, s.c);
    assigned.assign(guide, s.n, s.c);
    single.assign(guide, s.n, s.c, false);
    // Two masks along each guide, as a frame's matte and objects mask are.
    for (int k = 0; k < 2; ++k) {
      auto mask = random_bytes(s.n * s.c, seed++);
      // Averaging the mask with the guide correlates the two, so a is far from 0.
      for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<uint8_t>((mask[i] + guide[i]) / 2);
      const auto expected = from_building_blocks(mask, guide, s.n, s.c, full, s.W, s.H);
      // out starts as 5 bytes of 7, so a match shows guided_filter_into resizes and overwrites it.
      std::vector<uint8_t> out(5, 7);
      guided_filter_into(mask, prepared, full, s.W, s.H, out);
      EXPECT_EQ(out, expected) << s.n << "x" << s.c;
      EXPECT_EQ(guided_filter(mask, guide, s.n, s.c, full, s.W, s.H), expected) << s.n << "x" << s.c;
      guided_filter_into(mask, single, full, s.W, s.H, out);
      EXPECT_EQ(out, expected) << s.n << "x" << s.c;
      // The full guide made row by row as asked for, and every row handed on exactly once,
      // already final.
      std::vector<uint8_t> made(full.size(), 0), handed(expected.size(), 0), seen(s.H, 0);
      GuidedRowHooks hooks;
      // The before hook is called with full-guide rows [first, end) ahead of their use and copies
      // them into made, which starts as zeros. A row read before it was requested would give wrong
      // bytes.
      hooks.before = [&](std::size_t first, std::size_t end) {
        std::copy(full.begin() + first * s.W, full.begin() + end * s.W, made.begin() + first * s.W);
      };
      // The after hook is called once rows [first, end) are final. seen counts each row's calls
      // and handed records the bytes at that moment.
      hooks.after = [&](std::size_t first, std::size_t end) {
        for (std::size_t y = first; y < end; ++y) ++seen[y];
        std::copy(out.begin() + first * s.W, out.begin() + end * s.W, handed.begin() + first * s.W);
      };
      guided_filter_into(mask, assigned, made, s.W, s.H, out, hooks);
      EXPECT_EQ(out, expected) << s.n << "x" << s.c;
      EXPECT_EQ(handed, expected) << s.n << "x" << s.c;
      EXPECT_EQ(seen, std::vector<uint8_t>(s.H, 1)) << s.n << "x" << s.c;
    }
  }
  GuidedGuide unprepared;
  std::vector<uint8_t> out;
  // A guide that was never prepared or assigned throws.
  EXPECT_THROW(guided_filter_into(std::vector<uint8_t>(6, 1), unprepared, std::vector<uint8_t>(24, 1), 6, 4, out),
               std::invalid_argument);
  GuidedGuide prepared;
  prepared.prepare(std::vector<uint8_t>(6, 1), 3, 2);
  // A 5-byte mask does not match a guide prepared at 3x2.
  EXPECT_THROW(guided_filter_into(std::vector<uint8_t>(5, 1), prepared, std::vector<uint8_t>(24, 1), 6, 4, out),
               std::invalid_argument);
  // Preparing a 3x2 guide from 5 bytes throws.
  EXPECT_THROW(prepared.prepare(std::vector<uint8_t>(5, 1), 3, 2), std::invalid_argument);
}

TEST(GuidedFilter, AFailingHookReachesTheCaller) {
  const auto mask = random_bytes(330 * 190, 8);
  const auto guide = random_bytes(330 * 190, 9);
  const auto full = random_bytes(660 * 380, 10);
  pool::ScopedWorkers workers(3);
  GuidedGuide assigned;
  assigned.assign(guide, 330, 190);
  std::vector<uint8_t> out;
  GuidedRowHooks hooks;
  hooks.before = [](std::size_t first, std::size_t) {
    // Throws only for the band starting at row 0. With three workers, the exception must still
    // reach the caller.
    if (first == 0) throw std::runtime_error("no guide");
  };
  EXPECT_THROW(guided_filter_into(mask, assigned, full, 660, 380, out, hooks), std::runtime_error);
  // The next filter along the same guide works as ever.
  guided_filter_into(mask, assigned, full, 660, 380, out);
  EXPECT_EQ(out, guided_filter(mask, guide, 330, 190, full, 660, 380));
}

TEST(GuidedFilter, BrokenSizesThrow) {
  const std::vector<uint8_t> small(6, 1), full(24, 1);
  // Zero low-resolution or full width is rejected.
  EXPECT_THROW(guided_filter(small, small, 0, 3, full, 6, 4), std::invalid_argument);
  EXPECT_THROW(guided_filter(small, small, 3, 2, full, 0, 4), std::invalid_argument);
  // A 5x4 full size needs 20 bytes, not the 24 given.
  EXPECT_THROW(guided_filter(small, small, 3, 2, full, 5, 4), std::invalid_argument);
  // A 5-byte guide does not match the 3x2 mask.
  EXPECT_THROW(guided_filter(small, std::vector<uint8_t>(5, 1), 3, 2, full, 6, 4), std::invalid_argument);
  EXPECT_NO_THROW(guided_filter(small, small, 3, 2, full, 6, 4));
}

}  // namespace
}  // namespace quorrel
