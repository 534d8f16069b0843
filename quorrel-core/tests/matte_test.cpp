#include "quorrel/core/matte.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "quorrel/testing/pixels.hpp"

namespace quorrel {
namespace {

using testing::random_bytes;

TEST(Matte, ContrastCurveOnAFreshMatte) {
  // Small grid 2 × 2 and k = 4: the first frame after a reset only applies the curve.
  const std::pair<uint8_t, uint8_t> cases[] = {{0, 0},     {40, 0},    {63, 0},    {64, 0},    {100, 31},
                                               {128, 85},  {146, 126}, {190, 218}, {200, 234}, {229, 255},
                                               {240, 255}, {255, 255}};
  std::vector<uint8_t> alpha(64, 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) alpha[i * 5] = cases[i].first;
  const std::vector<uint8_t> luma(4, 100);
  Matte m;
  m.refine(alpha, 8, 8, std::nullopt, luma, 2, 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(alpha[i * 5], cases[i].second) << int(cases[i].first);
  }
  EXPECT_EQ(m.still, std::vector<uint8_t>(4, 0));  // everything counted as moving
  ASSERT_TRUE(m.history.has_value());
  EXPECT_FLOAT_EQ((*m.history)[5 * 5], matte_contrast(128));
}

TEST(Matte, TemporalBlend) {
  struct Case {
    float v, q;
    uint8_t r;
    float expected;
  };
  const Case cases[] = {
      {255, 0, 0, 38.25f}, {255, 0, 10, 255},  {100, 80, 0, 83},     {100, 80, 30, 84},
      {200, 100, 30, 200}, {200, 100, 6, 125.625f}, {100, 80, 20, 84}, {0, 100, 8, 63.75f},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(matte_temporal_blend(c.v, c.q, c.r), c.expected, 1e-3f) << c.v << " " << c.q << " " << int(c.r);
  }
}

// Sets up a matte whose previous luma was 100 everywhere on a 4 × 4 small grid (k = 1).
Matte matte_after_luma_100(std::optional<float> history, uint8_t still) {
  Matte m;
  m.prev_luma = std::vector<uint8_t>(4, 100);
  m.still.assign(16, still);
  if (history) m.history = std::vector<float>(16, *history);
  return m;
}

TEST(Matte, BlendThroughRefine) {
  struct Case {
    uint8_t luma;  // uniform change r = luma − 100
    uint8_t expected;
  };
  const Case cases[] = {{100, 38}, {104, 38}, {108, 92}, {109, 255}, {110, 255}};
  for (const auto& c : cases) {
    Matte m = matte_after_luma_100(0.0f, 0);
    std::vector<uint8_t> alpha(16, 255);
    const std::vector<uint8_t> luma(16, c.luma);
    m.refine(alpha, 4, 4, std::nullopt, luma, 4, 4);
    EXPECT_EQ(alpha[5], c.expected) << int(c.luma);
  }
}

TEST(Matte, VetoOnLongStillPixels) {
  struct Case {
    uint8_t alpha;
    uint8_t still;
    uint8_t expected;
  };
  const Case cases[] = {{189, 75, 0}, {190, 75, 218}, {10, 255, 0}, {189, 73, 217}};
  for (const auto& c : cases) {
    // Without history; the luma does not change, so the counters go up by one first.
    Matte m = matte_after_luma_100(std::nullopt, c.still);
    std::vector<uint8_t> alpha(16, c.alpha);
    m.refine(alpha, 4, 4, std::nullopt, std::vector<uint8_t>(16, 100), 4, 4);
    EXPECT_EQ(alpha[0], c.expected) << int(c.alpha) << "/" << int(c.still);
    EXPECT_EQ(m.still[0], std::min(c.still + 1, 255));
  }
  // A still counter of 74 reaches 75 during this frame: vetoed.
  Matte m = matte_after_luma_100(std::nullopt, 74);
  std::vector<uint8_t> alpha(16, 150);
  m.refine(alpha, 4, 4, std::nullopt, std::vector<uint8_t>(16, 100), 4, 4);
  EXPECT_EQ(alpha[0], 0);
}

TEST(Matte, ResetStartsOver) {
  Matte m = matte_after_luma_100(0.0f, 200);
  m.reset();
  EXPECT_TRUE(m.still.empty());
  EXPECT_FALSE(m.history.has_value());
  EXPECT_FALSE(m.prev_luma.has_value());
  // No veto and no blend on the first frame after a reset.
  std::vector<uint8_t> alpha(16, 150);
  m.refine(alpha, 4, 4, std::nullopt, std::vector<uint8_t>(16, 100), 4, 4);
  EXPECT_EQ(alpha[0], static_cast<uint8_t>(std::round(matte_contrast(150))));
}

TEST(Matte, SizeChangesDropStateThatNoLongerFits) {
  Matte m = matte_after_luma_100(0.0f, 200);
  // Same small grid, full size doubled: history dropped (no blend), counters kept.
  std::vector<uint8_t> alpha(64, 255);
  m.refine(alpha, 8, 8, std::nullopt, std::vector<uint8_t>(16, 100), 4, 4);
  EXPECT_EQ(alpha[0], 255);
  EXPECT_EQ(m.still[0], 201);
  EXPECT_EQ(m.history->size(), 64u);
  // New small grid: counters replaced and every pixel counts as moving.
  std::vector<uint8_t> alpha2(24, 255);
  m.refine(alpha2, 6, 4, std::nullopt, std::vector<uint8_t>(24, 100), 6, 4);
  EXPECT_EQ(m.still, std::vector<uint8_t>(24, 0));
}

TEST(Matte, PersonMaskOfZeroKillsTheAlpha) {
  Matte m;
  std::vector<uint8_t> alpha(32 * 16, 255);
  const std::vector<uint8_t> person(16 * 8, 0);
  m.refine(alpha, 32, 16, std::span<const uint8_t>(person), std::vector<uint8_t>(16 * 8, 90), 16, 8);
  EXPECT_EQ(alpha, std::vector<uint8_t>(32 * 16, 0));
}

TEST(Matte, PersonMaskKeepsAndRescues) {
  // Small grid 64 × 32, k = 2, half grid 32 × 16. The person covers small x 16..47, y 8..23,
  // i.e. half x 8..23, y 4..11; the alpha is a faint 100 on the person's full-grid block.
  const uint32_t n = 64, c = 32, w = 128, h = 64;
  std::vector<uint8_t> person(n * c, 0);
  for (uint32_t y = 8; y < 24; ++y)
    for (uint32_t x = 16; x < 48; ++x) person[y * n + x] = 255;
  std::vector<uint8_t> alpha(w * h, 0);
  for (uint32_t y = 16; y < 48; ++y)
    for (uint32_t x = 32; x < 96; ++x) alpha[y * w + x] = 100;
  alpha[2 * w + 2] = 255;  // far from the person: not kept
  Matte m;
  m.refine(alpha, w, h, std::span<const uint8_t>(person), std::vector<uint8_t>(n * c, 80), n, c);
  // Centre of the block: eroded sure region, rescued to full alpha.
  EXPECT_EQ(alpha[32 * w + 64], 255);
  // Inside the person near its edge: kept as it was (no rescue there), then the curve.
  EXPECT_EQ(alpha[17 * w + 33], 31);
  EXPECT_EQ(alpha[2 * w + 2], 0);
}

// The first refinement after a reset (no history, every counter 0) written out step by
// step with the mask tools and the integer bilinear sampling of the half grid.
std::vector<uint8_t> first_refinement(std::vector<uint8_t> alpha, uint32_t w, uint32_t h,
                                      const std::vector<uint8_t>& person, uint32_t n, uint32_t c) {
  const uint32_t k = w / n, V = n / 2, W = c / 2;
  const std::vector<uint8_t> P = pool_downscale(person, n, c, 2, true);
  const std::vector<uint8_t> A = pool_downscale(alpha, w, h, 2 * k, true);
  std::vector<uint8_t> subject(A.size()), sure(A.size()), likely(A.size());
  for (std::size_t i = 0; i < A.size(); ++i) subject[i] = A[i] > 96 ? 255 : 0;
  const std::vector<uint8_t> near = morph_filter(subject, V, W, 6, true);
  for (std::size_t i = 0; i < A.size(); ++i) {
    sure[i] = P[i] >= 200 && near[i] != 0 ? 255 : 0;
    likely[i] = P[i] >= 128 ? 255 : 0;
  }
  const std::vector<uint8_t> rescue = morph_filter(sure, V, W, 3, false);
  const std::vector<uint8_t> keep = box_blur(morph_filter(likely, V, W, 3, true), V, W, 2);
  struct Tap {
    uint32_t i0, i1, f;
  };
  const auto tap = [&](uint32_t i, uint32_t half_len) {
    const int64_t p = std::max<int64_t>((512 * int64_t{i} + 256) / (4 * int64_t{k}) - 128, 0);
    const uint32_t i0 = std::min<uint32_t>(half_len - 1, static_cast<uint32_t>(p / 256));
    return Tap{i0, std::min(half_len - 1, i0 + 1), static_cast<uint32_t>(p % 256)};
  };
  const auto sample = [&](const std::vector<uint8_t>& M, const Tap& tx, const Tap& ty) {
    const auto at = [&](uint32_t y, uint32_t x) { return uint32_t{M[std::size_t{y} * V + x]}; };
    return ((256 - tx.f) * at(ty.i0, tx.i0) + tx.f * at(ty.i0, tx.i1)) * (256 - ty.f) +
           ((256 - tx.f) * at(ty.i1, tx.i0) + tx.f * at(ty.i1, tx.i1)) * ty.f;
  };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const Tap tx = tap(x, V), ty = tap(y, W);
      uint32_t a = alpha[std::size_t{y} * w + x];
      a = (sample(keep, tx, ty) >> 16) * a / 255;
      a = std::max(a, sample(rescue, tx, ty) >> 16);
      alpha[std::size_t{y} * w + x] = static_cast<uint8_t>(std::round(matte_contrast(static_cast<uint8_t>(a))));
    }
  }
  return alpha;
}

TEST(Matte, PersonGuidanceSamplesTheHalfGrid) {
  // A wide small grid (half grid 32 columns × 20 rows) with a person block, a band of
  // uncertain person values and faint alpha around it, for k = 1, 2 and 3.
  const uint32_t n = 64, c = 40;
  std::vector<uint8_t> person(n * c, 0);
  for (uint32_t y = 8; y < 30; ++y)
    for (uint32_t x = 14; x < 40; ++x) person[y * n + x] = x < 22 ? 150 : 230;
  for (uint32_t k : {1u, 2u, 3u}) {
    const uint32_t w = n * k, h = c * k;
    std::vector<uint8_t> alpha = random_bytes(std::size_t{w} * h, k);
    const std::vector<uint8_t> want = first_refinement(alpha, w, h, person, n, c);
    Matte m;
    m.refine(alpha, w, h, std::span<const uint8_t>(person), std::vector<uint8_t>(n * c, 50), n, c);
    EXPECT_EQ(alpha, want) << "k " << k;
  }
}

// Matte::refine written out plainly, one pixel at a time, with its state.
struct PlainMatte {
  std::vector<uint8_t> still, prev_luma;
  std::vector<float> history;

  void refine(std::vector<uint8_t>& alpha, uint32_t w, uint32_t h, const std::vector<uint8_t>* person,
              const std::vector<uint8_t>& luma, uint32_t n, uint32_t c) {
    const uint32_t k = w / n, V = n / 2, W = c / 2;
    std::vector<uint8_t> keep, rescue;
    if (person) {
      const std::vector<uint8_t> P = pool_downscale(*person, n, c, 2, true);
      const std::vector<uint8_t> A = pool_downscale(alpha, w, h, 2 * k, true);
      std::vector<uint8_t> subject(A.size()), sure(A.size()), likely(A.size());
      for (std::size_t i = 0; i < A.size(); ++i) subject[i] = A[i] > 96 ? 255 : 0;
      const std::vector<uint8_t> near = morph_filter(subject, V, W, 6, true);
      for (std::size_t i = 0; i < A.size(); ++i) {
        sure[i] = P[i] >= 200 && near[i] != 0 ? 255 : 0;
        likely[i] = P[i] >= 128 ? 255 : 0;
      }
      rescue = morph_filter(sure, V, W, 3, false);
      keep = box_blur(morph_filter(likely, V, W, 3, true), V, W, 2);
    }
    const std::vector<uint8_t> L = pool_downscale(luma, n, c, 2, false);
    std::vector<uint8_t> m(L.size(), 255);
    if (prev_luma.size() == L.size())
      for (std::size_t i = 0; i < L.size(); ++i) m[i] = static_cast<uint8_t>(std::abs(L[i] - prev_luma[i]));
    prev_luma = L;
    const std::vector<uint8_t> motion = box_blur(morph_filter(m, V, W, 1, true), V, W, 1);
    if (still.size() != std::size_t{n} * c) still.assign(std::size_t{n} * c, 0);
    for (uint32_t y = 0; y < c; ++y)
      for (uint32_t x = 0; x < n; ++x) {
        uint8_t& s = still[y * n + x];
        s = motion[(y / 2) * V + x / 2] > 4 ? 0 : static_cast<uint8_t>(std::min(s + 1, 255));
      }
    const bool with_history = history.size() == std::size_t{w} * h;
    history.resize(std::size_t{w} * h);
    const auto tap = [&](uint32_t i, uint32_t half_len) {
      const int64_t p = std::max<int64_t>((512 * int64_t{i} + 256) / (4 * int64_t{k}) - 128, 0);
      const uint32_t i0 = std::min<uint32_t>(half_len - 1, static_cast<uint32_t>(p / 256));
      return std::array<uint32_t, 3>{i0, std::min(half_len - 1, i0 + 1), static_cast<uint32_t>(p % 256)};
    };
    const auto sample = [&](const std::vector<uint8_t>& M, uint32_t x, uint32_t y) {
      const auto tx = tap(x, V), ty = tap(y, W);
      const auto at = [&](uint32_t yy, uint32_t xx) { return uint32_t{M[std::size_t{yy} * V + xx]}; };
      return ((256 - tx[2]) * at(ty[0], tx[0]) + tx[2] * at(ty[0], tx[1])) * (256 - ty[2]) +
             ((256 - tx[2]) * at(ty[1], tx[0]) + tx[2] * at(ty[1], tx[1])) * ty[2];
    };
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const std::size_t i = std::size_t{y} * w + x;
        uint32_t a = alpha[i];
        bool kept = false;
        if (person) {
          const uint32_t s = sample(keep, x, y);
          a = (s >> 16) * a / 255;
          kept = s >= 129u * 65536u;
          a = std::max(a, sample(rescue, x, y) >> 16);
        }
        if (!kept && a < 190 && still[(y / k) * n + x / k] >= 75) a = 0;
        float v = matte_contrast(static_cast<uint8_t>(a));
        if (with_history) v = matte_temporal_blend(v, history[i], motion[(y / (2 * k)) * V + x / (2 * k)]);
        history[i] = v;
        alpha[i] = static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
  }
};

TEST(Matte, WideStepsMatchThePlainLoops) {
  // Sizes whose half and full rows leave every tail of the wide steps, for k = 1 to 3, over
  // frames with and without a person mask, still and moving luma.
  struct Case {
    uint32_t n, c, k;
  };
  const Case cases[] = {{6, 4, 1}, {18, 10, 1}, {38, 8, 2}, {22, 6, 2}, {34, 14, 3}, {50, 12, 2}, {66, 10, 1}};
  for (const auto& cs : cases) {
    const uint32_t w = cs.n * cs.k, h = cs.c * cs.k;
    Matte fast;
    PlainMatte plain;
    for (uint32_t frame = 0; frame < 90; ++frame) {
      auto alpha = random_bytes(std::size_t{w} * h, 1000 + frame);
      for (std::size_t i = 0; i < alpha.size(); i += 3) alpha[i] = static_cast<uint8_t>(alpha[i] / 2 + 60);
      // No person on the left: unprotected pixels and edges in the interpolated masks.
      auto person = random_bytes(std::size_t{cs.n} * cs.c, 2000 + frame);
      for (std::size_t i = 0; i < person.size(); ++i) {
        if (i % cs.n < cs.n / 3 + frame % 5) person[i] = 0;
      }
      // Still luma for long stretches, so that the counters pass the veto's 75 frames.
      const auto luma = random_bytes(std::size_t{cs.n} * cs.c, frame < 80 ? 3 : frame);
      const bool with_person = frame % 3 != 1;
      auto expected = alpha;
      plain.refine(expected, w, h, with_person ? &person : nullptr, luma, cs.n, cs.c);
      // Every other frame with the block maxima made beforehand, as the clean plate leaves them.
      const auto block_max = pool_downscale(alpha, w, h, 2 * cs.k, true);
      // Each half-grid row is reported done once, with its block means made.
      std::vector<int> reported(cs.c / 2, 0);
      std::mutex reporting;
      fast.refine(alpha, w, h, with_person ? std::optional<std::span<const uint8_t>>(person) : std::nullopt, luma,
                  cs.n, cs.c, frame % 2 ? std::optional<std::span<const uint8_t>>(block_max) : std::nullopt,
                  [&](std::size_t begin, std::size_t end) {
                    const std::lock_guard lock(reporting);
                    for (std::size_t j = begin; j < end; ++j) ++reported[j];
                  });
      EXPECT_EQ(reported, std::vector<int>(cs.c / 2, 1));
      ASSERT_EQ(alpha, expected) << cs.n << "x" << cs.c << " k " << cs.k << " frame " << frame;
      ASSERT_EQ(*fast.history, plain.history) << cs.n << "x" << cs.c << " k " << cs.k << " frame " << frame;
      ASSERT_EQ(fast.still, plain.still) << cs.n << "x" << cs.c << " k " << cs.k << " frame " << frame;
      EXPECT_EQ(fast.alpha_half, pool_downscale(alpha, w, h, 2 * cs.k, false));
      EXPECT_EQ(fast.person_half,
                with_person ? pool_downscale(person, cs.n, cs.c, 2, true) : std::vector<uint8_t>{});
    }
  }
}

TEST(Matte, SameResultWithOneAndThreeWorkers) {
  const uint32_t n = 80, c = 46, k = 2, w = n * k, h = c * k;
  auto run = [&] {
    Matte m;
    std::vector<std::vector<uint8_t>> outs;
    for (uint32_t frame = 0; frame < 4; ++frame) {
      auto alpha = random_bytes(w * h, 100 + frame);
      const auto luma = random_bytes(n * c, 200 + frame);
      const auto person = random_bytes(n * c, 300 + frame);
      if (frame % 2 == 0) {
        m.refine(alpha, w, h, std::span<const uint8_t>(person), luma, n, c);
      } else {
        m.refine(alpha, w, h, std::nullopt, luma, n, c);
      }
      outs.push_back(alpha);
    }
    outs.push_back(m.still);
    return outs;
  };
  const auto [one, three] = testing::with_one_and_three_workers(run);
  EXPECT_EQ(one, three);
}

TEST(Matte, BrokenSizesThrow) {
  struct Case {
    uint32_t w, h, n, c;
    std::size_t alpha_len, luma_len;
  };
  const Case cases[] = {
      {4, 4, 0, 4, 16, 16},  {4, 4, 1, 1, 16, 16}, {6, 6, 3, 3, 36, 9},   {8, 8, 4, 2, 64, 8},
      {6, 4, 4, 4, 24, 16},  {8, 4, 4, 4, 32, 16}, {8, 8, 4, 4, 63, 16},  {8, 8, 4, 4, 64, 15},
      {0, 0, 2, 2, 0, 4},
  };
  for (const auto& cs : cases) {
    Matte m;
    std::vector<uint8_t> alpha(cs.alpha_len, 9), luma(cs.luma_len, 9);
    EXPECT_THROW(m.refine(alpha, cs.w, cs.h, std::nullopt, luma, cs.n, cs.c), std::invalid_argument)
        << cs.w << "x" << cs.h << " over " << cs.n << "x" << cs.c;
  }
  Matte m;
  std::vector<uint8_t> alpha(64, 9), luma(16, 9), person(15, 9);
  EXPECT_THROW(m.refine(alpha, 8, 8, std::span<const uint8_t>(person), luma, 4, 4), std::invalid_argument);
  person.resize(16);
  const std::span<const uint8_t> short_maxima = std::span<const uint8_t>(luma).first(3);
  EXPECT_THROW(m.refine(alpha, 8, 8, std::span<const uint8_t>(person), luma, 4, 4, short_maxima), std::invalid_argument);
}

}  // namespace
}  // namespace quorrel
