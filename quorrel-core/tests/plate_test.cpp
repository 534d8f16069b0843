/*
 * Checks CleanPlate, which keeps a learned background colour and a confidence weight for each
 * half-grid entry, one entry per 2 × 2 block of the small frame. load_frame averages the frame
 * onto the half grid, keeps a running colour difference and derives match and differ masks from
 * it. apply uses those masks and an optional person mask to lower or raise a larger alpha picture.
 * learn pools alpha and person onto the half grid, moves the plate toward background colours, and
 * after a streak of scene-change frames resets weights and differences. PlainPlate restates
 * load_frame and learn entry by entry, and the faster code must match it bit for bit.
 */
#include "quorrel/core/plate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/testing/pixels.hpp"

namespace quorrel {
namespace {

// Builds an n × c RGBA frame of one colour with every fourth byte set to 77, a value load_frame
// must skip.
std::vector<uint8_t> solid_rgba(uint32_t n, uint32_t c, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> f(std::size_t{n} * c * 4);
  for (std::size_t i = 0; i < f.size(); i += 4) {
    f[i] = r;
    f[i + 1] = g;
    f[i + 2] = b;
    f[i + 3] = 77;  // ignored
  }
  return f;
}

using testing::random_bytes;

TEST(CleanPlate, StartsEmpty) {
  // The half grid is 320 × 180, and plate holds three floats for each entry.
  CleanPlate p(640, 360);
  EXPECT_EQ(p.half_width, 320u);
  EXPECT_EQ(p.half_height, 180u);
  EXPECT_EQ(p.width, 640u);
  EXPECT_EQ(p.weight.size(), 320u * 180u);
  EXPECT_EQ(p.plate.size(), 3u * 320u * 180u);
  // -1 marks "no difference yet". load_frame takes the first difference whole instead of averaging
  // it with this value.
  EXPECT_EQ(p.diff_avg[0], -1.0f);
  // Nothing learned: apply changes nothing.
  p.load_frame(solid_rgba(640, 360, 10, 20, 30));
  // Alpha is twice the frame on each axis (k = 2). All weights are 0, so no entry is confident,
  // the match mask stays 0 and apply changes nothing.
  std::vector<uint8_t> alpha(1280 * 720, 150);
  p.apply(alpha, 1280, std::nullopt, true);
  EXPECT_EQ(alpha, std::vector<uint8_t>(1280 * 720, 150));
}

TEST(CleanPlate, MatchAndDifferMasks) {
  struct Case {
    uint8_t difference;
    uint8_t match;
    uint8_t differ;
  };
  // The match byte is (84 − d) × 255 / 57, clamped to 0..255. For d = 28 that is 14280 / 57 = 250,
  // for d = 56 it is 125, for d = 83 it is 4 and for d = 84 it is 0. The differ byte is 255 only
  // from d = 85 up, so d = 84 belongs to neither mask.
  const Case cases[] = {{0, 255, 0},  {27, 255, 0}, {28, 250, 0}, {56, 125, 0},
                        {83, 4, 0},   {84, 0, 0},   {85, 0, 255}, {200, 0, 255}};
  for (const auto& c : cases) {
    CleanPlate p(4, 2);
    // Weight 1 makes every entry confident, and the plate starts black.
    std::fill(p.weight.begin(), p.weight.end(), 1.0f);
    // Plate black; a frame whose red is the difference gives exactly that difference.
    p.load_frame(solid_rgba(4, 2, c.difference, 0, 0));
    // On the first load diff_avg takes the difference whole.
    EXPECT_EQ(p.diff_avg[0], c.difference);
    EXPECT_EQ(p.match_mask[0], c.match) << int(c.difference);
    EXPECT_EQ(p.differ_mask[0], c.differ) << int(c.difference);

    // Weight 0.59 is below the 0.6 threshold, so both masks are 0 whatever the difference.
    std::fill(p.weight.begin(), p.weight.end(), 0.59f);
    p.load_frame(solid_rgba(4, 2, c.difference, 0, 0));
    EXPECT_EQ(p.match_mask[0], 0);
    EXPECT_EQ(p.differ_mask[0], 0);
  }
}

TEST(CleanPlate, DifferenceAverageMovesHalfWay) {
  CleanPlate p(2, 2);
  p.plate = {10, 20, 30};
  p.load_frame(solid_rgba(2, 2, 20, 20, 20));  // |10| + |0| + |−10|
  // The first difference is taken whole: 10 + 0 + 10 = 20.
  EXPECT_FLOAT_EQ(p.diff_avg[0], 20.0f);
  p.load_frame(solid_rgba(2, 2, 10, 20, 30));
  // Later differences move half way: 20 + (0 − 20) × 0.5 = 10.
  EXPECT_FLOAT_EQ(p.diff_avg[0], 10.0f);
  EXPECT_FLOAT_EQ(p.current_colour[2], 30.0f);
  // The 2 × 2 average, fourth byte ignored.
  std::vector<uint8_t> f = solid_rgba(2, 2, 0, 0, 0);
  f[0] = 1;
  f[4] = 2;
  f[8] = 2;
  f[12] = 2;
  p.load_frame(f);
  // The block average is (1 + 2 + 2 + 2) / 4 = 1.75, kept as a float without rounding.
  EXPECT_FLOAT_EQ(p.current_colour[0], 1.75f);
}

TEST(CleanPlate, Apply) {
  struct Case {
    const char* name;
    uint8_t match, differ;
    std::optional<uint8_t> person;
    bool strong;
    uint8_t alpha, expected;
  };
  // For a half match, 200 × (255 − 128) / 255 = 99.6, which truncates to 99. When strong is false,
  // alpha of 200 or more is spared, while 199 still drops to 99. A person value below 64 lets the
  // match act and 64 blocks it. A differing entry raises alpha below 200 to the person value only
  // when that value is above 200. With no person mask the match still clears and differ never
  // raises.
  const Case cases[] = {
      {"full match clears", 255, 0, std::nullopt, true, 255, 0},
      {"half match", 128, 0, std::nullopt, true, 200, 99},
      {"weak spares strong alpha", 128, 0, std::nullopt, false, 200, 200},
      {"weak acts on faint alpha", 128, 0, std::nullopt, false, 199, 99},
      {"no match", 0, 255, std::nullopt, true, 150, 150},
      {"person absent", 255, 0, uint8_t{63}, true, 200, 0},
      {"person there blocks the match", 255, 0, uint8_t{64}, true, 200, 200},
      {"differing raises to person", 0, 255, uint8_t{250}, true, 150, 250},
      {"differing leaves strong alpha", 0, 255, uint8_t{250}, true, 200, 200},
      {"person not sure enough", 0, 255, uint8_t{200}, true, 150, 150},
  };
  for (const auto& c : cases) {
    CleanPlate p(4, 2);
    std::fill(p.match_mask.begin(), p.match_mask.end(), c.match);
    std::fill(p.differ_mask.begin(), p.differ_mask.end(), c.differ);
    // Alpha is 8 × 4 over the 4 × 2 frame, so k = 2. The person mask has one byte per small-frame
    // pixel.
    std::vector<uint8_t> alpha(8 * 4, c.alpha);  // k = 2
    std::vector<uint8_t> person(8, c.person.value_or(0));
    std::optional<std::span<const uint8_t>> ps;
    // For cases without a person value, ps stays nullopt.
    if (c.person) ps = person;
    p.apply(alpha, 8, ps, c.strong);
    EXPECT_EQ(alpha, std::vector<uint8_t>(32, c.expected)) << c.name;
  }
}

TEST(CleanPlate, ApplyFollowsTheMaskAtFullSize) {
  // Only the right half of the half grid matches: the enlarged mask clears the right side
  // and leaves the left side, with a blend in between.
  CleanPlate p(8, 4);
  // The half grid is 4 × 2. Columns 2 and 3 match on both rows.
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 2; x < 4; ++x) p.match_mask[y * 4 + x] = 255;
  std::vector<uint8_t> alpha(16 * 8, 180);
  // The match mask is enlarged to 16 × 8, so pixels near the middle get partial values and are
  // only partly cleared.
  p.apply(alpha, 16, std::nullopt, true);
  EXPECT_EQ(alpha[3 * 16 + 0], 180);
  EXPECT_EQ(alpha[3 * 16 + 15], 0);
  EXPECT_GT(alpha[3 * 16 + 7], 0);
  EXPECT_LT(alpha[3 * 16 + 7], 180);
}

TEST(CleanPlate, ApplyReadsEachMaskAtItsOwnGrid) {
  // The person mask is read on the small grid, the differ mask on the half grid and the
  // match mask enlarged to the full grid: e.g. a small frame 12 × 8 (half grid 6 × 4) under
  // a full grid of 36 × 24 (k = 3, e = 6). Half widths that leave the wide steps' tails.
  struct Case {
    uint32_t n, c, k;
  };
  const Case cases[] = {{12, 8, 3}, {38, 6, 1}, {38, 6, 2}, {22, 10, 2}, {70, 4, 1}, {4, 4, 2}};
  for (const auto& cs : cases) {
    // e is the number of full-grid pixels per half-grid entry along a row. In the first case it is
    // 36 / 6 = 6.
    const uint32_t n = cs.n, c = cs.c, k = cs.k, w = n * k, h = c * k, e = w / (n / 2);
    CleanPlate p(n, c);
    // Every third match entry is set to 0, so the match branch fails at known places even among
    // random values.
    p.match_mask = random_bytes(p.match_mask.size(), 21);
    for (std::size_t j = 0; j < p.match_mask.size(); j += 3) p.match_mask[j] = 0;
    p.differ_mask = random_bytes(p.differ_mask.size(), 22);
    // The differ mask holds only 0 or 255, the two values load_frame writes.
    for (auto& d : p.differ_mask) d = d < 128 ? 0 : 255;
    std::vector<uint8_t> person = random_bytes(n * c, 23);
    // Even-indexed person bytes become 10 or 240, so the below-64 and above-200 thresholds are
    // both hit often.
    for (std::size_t i = 0; i < person.size(); i += 2) person[i] = person[i] < 128 ? 10 : 240;
    const std::vector<uint8_t> before = random_bytes(std::size_t{w} * h, 24);
    // The expected full-size match is resize_luma of the half-grid mask, the enlargement apply
    // must also use.
    const std::vector<uint8_t> match = resize_luma(p.match_mask, n / 2, c / 2, w, h);
    for (const bool strong : {true, false}) {
      std::vector<uint8_t> alpha = before;
      p.apply(alpha, w, std::span<const uint8_t>(person), strong);
      // apply also stores its result pooled over e × e blocks in alpha_max.
      EXPECT_EQ(p.alpha_max, pool_downscale(alpha, w, h, e, true));
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const uint32_t a = before[y * w + x], m = match[y * w + x];
          const uint8_t o = person[(y / k) * n + x / k];
          uint32_t want = a;
          // The match is tried first: it needs a nonzero m, a person value below 64, and alpha
          // below 200 unless strong. It scales alpha by (255 − m) / 255, truncated. Otherwise a
          // differing entry with a person value above 200 and alpha below 200 takes the person
          // value.
          if (m != 0 && o < 64 && (a < 200 || strong)) {
            want = a * (255 - m) / 255;
          } else if (p.differ_mask[(y / e) * (n / 2) + x / e] == 255 && o > 200 && a < 200) {
            want = o;
          }
          ASSERT_EQ(alpha[y * w + x], want) << n << "x" << c << " k " << k << " at " << x << "," << y
                                            << " strong " << strong;
        }
      }
    }
  }
}

TEST(CleanPlate, LearningCopiesThenFollows) {
  CleanPlate p(2, 2);
  // Pooled alpha 5 is the highest value still counted as background, since learn accepts values of
  // 5 or less.
  const std::vector<uint8_t> alpha(4, 5);  // pooled alpha 5: background
  p.load_frame(solid_rgba(2, 2, 100, 50, 0));
  // A weight below 0.01 copies the current colour outright, and the weight then becomes 0.03.
  p.learn(alpha, 2, 2, std::nullopt);
  EXPECT_FLOAT_EQ(p.plate[0], 100.0f);
  EXPECT_FLOAT_EQ(p.plate[1], 50.0f);
  EXPECT_FLOAT_EQ(p.weight[0], 0.03f);
  p.load_frame(solid_rgba(2, 2, 200, 50, 0));
  p.learn(alpha, 2, 2, std::nullopt);
  // Once learned, the plate moves 4 % of the way: 100 + (200 − 100) × 0.04 = 104.
  EXPECT_FLOAT_EQ(p.plate[0], 104.0f);
  // Foreground is not learned.
  p.learn(std::vector<uint8_t>(4, 6), 2, 2, std::nullopt);
  // Pooled alpha 6 is skipped, so the weight stays at two steps, 0.06.
  EXPECT_FLOAT_EQ(p.weight[0], 0.06f);
}

TEST(CleanPlate, WeightCrossesThresholdOnTheTwentyFirstLearning) {
  CleanPlate p(2, 2);
  const std::vector<uint8_t> alpha(4, 0);
  // Twenty additions of 0.03f in float; the check below requires the sum to stay under 0.6.
  for (int i = 0; i < 20; ++i) {
    p.load_frame(solid_rgba(2, 2, 9, 9, 9));
    p.learn(alpha, 2, 2, std::nullopt);
  }
  EXPECT_LT(p.weight[0], 0.6f);
  p.load_frame(solid_rgba(2, 2, 9, 9, 9));
  // The weight is still below 0.6, so the entry is not confident and the match mask stays 0.
  EXPECT_EQ(p.match_mask[0], 0);
  p.learn(alpha, 2, 2, std::nullopt);
  // The 21st step reaches 0.63. The frame equals the plate, so the difference is 0 and the match
  // is 255.
  EXPECT_NEAR(p.weight[0], 0.63f, 1e-6f);
  p.load_frame(solid_rgba(2, 2, 9, 9, 9));
  EXPECT_EQ(p.match_mask[0], 255);
  // 0.63 + 13 × 0.03 = 1.02, which is capped to exactly 1.
  for (int i = 0; i < 13; ++i) p.learn(alpha, 2, 2, std::nullopt);
  EXPECT_EQ(p.weight[0], 1.0f);
}

TEST(CleanPlate, PersonMaskMarksBackgroundAfterFortyFiveLowFrames) {
  CleanPlate p(2, 2);
  // person_low counts consecutive learn calls whose pooled person value is 159 or less.
  const std::vector<uint8_t> alpha(4, 255);  // never background by alpha
  const std::vector<uint8_t> low(4, 159), high(4, 160);
  for (int i = 0; i < 44; ++i) p.learn(alpha, 2, 2, std::span<const uint8_t>(low));
  EXPECT_EQ(p.person_low[0], 44);
  EXPECT_EQ(p.weight[0], 0.0f);
  // The 45th low call makes the count 45, which is above 44, so the entry learns even though alpha
  // says foreground.
  p.learn(alpha, 2, 2, std::span<const uint8_t>(low));
  EXPECT_FLOAT_EQ(p.weight[0], 0.03f);
  // A value of 160 resets the count to 0, and the entry is not learned, so the weight stays 0.03.
  p.learn(alpha, 2, 2, std::span<const uint8_t>(high));
  EXPECT_EQ(p.person_low[0], 0);
  EXPECT_FLOAT_EQ(p.weight[0], 0.03f);
  // Learning without a person mask also sets the count to 0.
  p.learn(alpha, 2, 2, std::nullopt);
  EXPECT_EQ(p.person_low[0], 0);
}

TEST(CleanPlate, SceneChangeReset) {
  struct Case {
    uint32_t confident, differing, frames;
    bool reset;
  };
  // The pairs lie on the boundaries. 501 confident with 251 differing resets on the third frame
  // but not the second. 500 confident never resets, and neither does 501 with only 250 differing.
  const Case cases[] = {
      {501, 251, 3, true}, {501, 251, 2, false}, {500, 500, 6, false}, {501, 250, 6, false}, {512, 300, 3, true},
  };
  for (const auto& c : cases) {
    // A 64 × 32 frame gives a 32 × 16 = 512-entry half grid. The first entries get weight 0.7,
    // above the 0.6 threshold, and the first ones get marked as differing.
    CleanPlate p(64, 32);  // 512 half-grid entries
    for (uint32_t j = 0; j < c.confident; ++j) p.weight[j] = 0.7f;
    for (uint32_t j = 0; j < c.differing; ++j) p.differ_mask[j] = 255;
    // diff_avg is set to 99 so any change shows. learn touches it only on a reset, which sets -1.
    std::fill(p.diff_avg.begin(), p.diff_avg.end(), 99.0f);
    const std::vector<uint8_t> alpha(64 * 32, 0);
    for (uint32_t f = 0; f < c.frames; ++f) p.learn(alpha, 64, 32, std::nullopt);
    // Entry 0 is always among the confident entries. It starts at 0.7 and only rises unless a
    // reset sets it to 0.
    const bool was_reset = p.weight[0] == 0.0f;
    EXPECT_EQ(was_reset, c.reset) << c.confident << "/" << c.differing << " x" << c.frames;
    EXPECT_EQ(p.diff_avg[0], was_reset ? -1.0f : 99.0f);
    if (was_reset) {
      EXPECT_EQ(p.reset_streak, 0u);
    }
  }
  // An ordinary frame in between breaks the streak.
  CleanPlate p(64, 32);
  std::fill(p.weight.begin(), p.weight.end(), 0.7f);
  std::fill(p.differ_mask.begin(), p.differ_mask.end(), 255);
  const std::vector<uint8_t> alpha(64 * 32, 0);
  p.learn(alpha, 64, 32, std::nullopt);
  p.learn(alpha, 64, 32, std::nullopt);
  EXPECT_EQ(p.reset_streak, 2u);
  // With alpha 255 everywhere no entry is background, and the streak drops back to 0.
  p.learn(std::vector<uint8_t>(64 * 32, 255), 64, 32, std::nullopt);
  EXPECT_EQ(p.reset_streak, 0u);
}

TEST(CleanPlate, SameResultWithOneAndThreeWorkers) {
  const uint32_t n = 96, c = 54, w = 192, h = 108;
  auto run = [&] {
    CleanPlate p(n, c);
    std::vector<std::vector<uint8_t>> outs;
    for (uint32_t f = 0; f < 30; ++f) {
      // The frame seeds cycle over three values, so the plate sees the same frames again.
      const auto frame = random_bytes(n * c * 4, f % 3);
      auto alpha = random_bytes(w * h, 50 + f);
      // Bytes below 128 become 0, so part of the entries pool to background and are learned.
      for (auto& a : alpha) a = a < 128 ? 0 : a;
      const auto person = random_bytes(n * c, 90 + f);
      p.load_frame(frame);
      // A person mask is passed on odd frames only, so both kinds of apply call run.
      p.apply(alpha, w, f % 2 ? std::optional<std::span<const uint8_t>>(person) : std::nullopt, true);
      p.learn(alpha, w, h, std::nullopt);
      outs.push_back(alpha);
    }
    outs.push_back(p.match_mask);
    return outs;
  };
  const auto [one, three] = testing::with_one_and_three_workers(run);
  // Every alpha and the final match mask must be identical for the two worker counts.
  EXPECT_EQ(one, three);
}

// The plate's state updates straight from their definitions, one entry at a time.
struct PlainPlate {
  // The field order matches the aggregate initialisation from CleanPlate's state in
  // WideStepsMatchThePlainLoops.
  std::vector<float> plate, weight, current_colour, diff_avg;
  std::vector<uint8_t> person_low, match_mask, differ_mask;

  void load_frame(const std::vector<uint8_t>& rgba, uint32_t n, uint32_t c) {
    // V is the half width. Entry j averages the 2 × 2 block whose top-left pixel is (2x, 2y).
    const uint32_t V = n / 2;
    for (uint32_t y = 0; y < c / 2; ++y)
      for (uint32_t x = 0; x < V; ++x) {
        const std::size_t j = std::size_t{y} * V + x;
        float hd = 0.0f;
        for (int ch = 0; ch < 3; ++ch) {
          unsigned sum = 0;
          for (uint32_t dy = 0; dy < 2; ++dy)
            for (uint32_t dx = 0; dx < 2; ++dx) sum += rgba[((2 * y + dy) * std::size_t{n} + 2 * x + dx) * 4 + ch];
          // A sum of four bytes times 0.25 is exact in float.
          current_colour[3 * j + ch] = static_cast<float>(sum) * 0.25f;
          hd += std::fabs(current_colour[3 * j + ch] - plate[3 * j + ch]);
        }
        // A negative diff_avg means no difference yet, so it takes hd whole. Otherwise it moves
        // half way toward hd.
        diff_avg[j] = diff_avg[j] < 0.0f ? hd : diff_avg[j] + (hd - diff_avg[j]) * 0.5f;
        // Written as !(w < 0.6), so a weight of exactly 0.6 counts as confident.
        const bool live = !(weight[j] < 0.6f);
        // Converting NaN or an out-of-range float to int is undefined, so NaN becomes 0 and other
        // values are clamped before the cast.
        const int d = std::isnan(diff_avg[j]) ? 0 : static_cast<int>(std::clamp(diff_avg[j], -1e9f, 1e9f));
        // Integer division truncates. d of 84 or more gives 0 or less, which clamps to 0.
        match_mask[j] = live ? static_cast<uint8_t>(std::clamp((84 - d) * 255 / 57, 0, 255)) : 0;
        differ_mask[j] = live && d >= 85 ? 255 : 0;
      }
  }

  // A and P are the pooled alpha and person mask.
  void learn(const std::vector<uint8_t>& A, const std::vector<uint8_t>* P) {
    for (std::size_t j = 0; j < weight.size(); ++j) {
      // The count saturates at 255. It is reset by a value above 159 or by a missing mask.
      person_low[j] = !P ? 0 : (*P)[j] > 159 ? 0 : static_cast<uint8_t>(std::min(person_low[j] + 1, 255));
      // An entry learns only when it is background (pooled alpha of 5 or less) or has been low for
      // more than 44 calls.
      if (!(A[j] <= 5 || person_low[j] > 44)) continue;
      for (int ch = 0; ch < 3; ++ch) {
        float& pl = plate[3 * j + ch];
        // A weight below 0.01 copies the colour, which also covers a weight such as 0.005.
        // Otherwise the plate moves 4 % toward the colour.
        pl = weight[j] < 0.01f ? current_colour[3 * j + ch] : pl + (current_colour[3 * j + ch] - pl) * 0.04f;
      }
      weight[j] = std::min(weight[j] + 0.03f, 1.0f);
    }
  }
};

TEST(CleanPlate, WideStepsMatchThePlainLoops) {
  // Half widths below, at and past the eight-entry steps, with states that reach every
  // branch: unlearned, nearly and fully confident, first and later differences.
  const uint32_t sizes[][2] = {{2, 2}, {14, 6}, {16, 4}, {34, 10}, {46, 8}, {642, 6}};
  for (const auto& size : sizes) {
    // The half widths are 1, 7, 8, 17, 23 and 321. k = 3 makes alpha three times the frame.
    const uint32_t n = size[0], c = size[1], k = 3, w = n * k, h = c * k;
    const std::size_t entries = std::size_t{n / 2} * (c / 2);
    CleanPlate p(n, c);
    const auto pick = random_bytes(entries * 4, n + c);
    // 0 and 0.005 take the copy branch, 0.59, 0.6 and 0.6001 sit around the confidence threshold,
    // and 0.98 reaches the cap after one step.
    const float weights[] = {0.0f, 0.005f, 0.59f, 0.6f, 0.6001f, 1.0f, 0.3f, 0.98f};
    for (std::size_t j = 0; j < entries; ++j) {
      p.weight[j] = weights[pick[j] % 8];
      // A pick below 40 leaves -1, so the first-difference branch also runs.
      p.diff_avg[j] = pick[entries + j] < 40 ? -1.0f : pick[entries + j] * 0.7f;
      // Odd picks set the count to 44, one low frame short of learning.
      p.person_low[j] = pick[2 * entries + j] % 2 ? 44 : pick[2 * entries + j];
      for (int ch = 0; ch < 3; ++ch) p.plate[3 * j + ch] = pick[(3 * j + ch) % (entries * 4)] * 0.9f + 0.3f;
    }
    // Aggregate copy of p's state, so both start identical.
    PlainPlate q{p.plate, p.weight, p.current_colour, p.diff_avg, p.person_low, p.match_mask, p.differ_mask};
    for (uint32_t f = 0; f < 4; ++f) {
      const auto frame = random_bytes(std::size_t{n} * c * 4, 100 + f);
      p.load_frame(frame);
      q.load_frame(frame, n, c);
      auto alpha = random_bytes(std::size_t{w} * h, 200 + f);
      // Even-indexed alpha bytes are 0, so pooled values land on both sides of the background
      // limit.
      for (std::size_t i = 0; i < alpha.size(); i += 2) alpha[i] = 0;
      auto person = random_bytes(std::size_t{n} * c, 300 + f);
      // Values below 200 are halved, so many fall at or below 159, while values of 200 and up
      // stay.
      for (auto& o : person) o = o < 200 ? o / 2 : o;
      const bool with_person = f % 2 == 0;
      // learn with full-size inputs must pool them the same way as these calls, or the states
      // part.
      const auto A = pool_downscale(alpha, w, h, 2 * k, false);
      const auto P = pool_downscale(person, n, c, 2, true);
      // Frames 0 and 1 go through learn. Frames 2 and 3 go through learn_rows in two parts, then
      // finish_learning.
      if (f < 2) {
        p.learn(alpha, w, h, with_person ? std::optional<std::span<const uint8_t>>(person) : std::nullopt);
      } else {
        // In parts, the later rows first, as the refinement's tasks may hand them in.
        const std::optional<std::span<const uint8_t>> pooled_person =
            with_person ? std::optional<std::span<const uint8_t>>(P) : std::nullopt;
        // The half grid has c / 2 rows, split at c / 4.
        const std::size_t middle = c / 4;
        const CleanPlate::LearnCounts later = p.learn_rows(A, pooled_person, middle, c / 2);
        const CleanPlate::LearnCounts earlier = p.learn_rows(A, pooled_person, 0, middle);
        // finish_learning gets the counts of both parts summed.
        p.finish_learning({later.confident + earlier.confident, later.changed + earlier.changed});
      }
      q.learn(A, with_person ? &P : nullptr);
      // Float vectors are compared exactly, so the wide steps must produce the very same floats.
      ASSERT_EQ(p.current_colour, q.current_colour) << n << "x" << c << " frame " << f;
      ASSERT_EQ(p.diff_avg, q.diff_avg) << n << "x" << c << " frame " << f;
      ASSERT_EQ(p.match_mask, q.match_mask) << n << "x" << c << " frame " << f;
      ASSERT_EQ(p.differ_mask, q.differ_mask) << n << "x" << c << " frame " << f;
      ASSERT_EQ(p.person_low, q.person_low) << n << "x" << c << " frame " << f;
      ASSERT_EQ(p.plate, q.plate) << n << "x" << c << " frame " << f;
      ASSERT_EQ(p.weight, q.weight) << n << "x" << c << " frame " << f;
    }
  }
}

TEST(CleanPlate, BrokenSizesThrow) {
  EXPECT_THROW(CleanPlate(0, 2), std::invalid_argument);
  // An odd width is refused.
  EXPECT_THROW(CleanPlate(3, 2), std::invalid_argument);
  // Height 1 leaves no half-grid row.
  EXPECT_THROW(CleanPlate(4, 1), std::invalid_argument);
  CleanPlate p(4, 2);
  // A 4 × 2 RGBA frame needs 32 bytes.
  EXPECT_THROW(p.load_frame(std::vector<uint8_t>(31)), std::invalid_argument);
  std::vector<uint8_t> alpha(64, 0);
  // Alpha widths of 0 and 6 are not multiples of the frame width 4.
  EXPECT_THROW(p.apply(alpha, 0, std::nullopt, true), std::invalid_argument);
  EXPECT_THROW(p.apply(alpha, 6, std::nullopt, true), std::invalid_argument);
  EXPECT_THROW(p.apply(alpha, 16, std::nullopt, true), std::invalid_argument);  // needs 16 × 8
  // The person mask needs 4 × 2 = 8 bytes.
  EXPECT_THROW(p.apply(alpha, 8, std::span<const uint8_t>(alpha).first(7), true), std::invalid_argument);
  // Width 8 gives k = 2, so the height must be 4. Below, width 4 gives k = 1 and needs height 2,
  // and width 2 is narrower than the frame.
  EXPECT_THROW(p.learn(alpha, 8, 8, std::nullopt), std::invalid_argument);
  EXPECT_THROW(p.learn(alpha, 4, 4, std::nullopt), std::invalid_argument);
  EXPECT_THROW(p.learn(alpha, 2, 1, std::nullopt), std::invalid_argument);
  EXPECT_THROW(p.learn(std::span<const uint8_t>(alpha).first(31), 8, 4, std::nullopt), std::invalid_argument);
  // Pooled input needs 2 × 1 = 2 entries.
  EXPECT_THROW(p.learn_pooled(std::span<const uint8_t>(alpha).first(1), std::nullopt), std::invalid_argument);
  // The end of 2 lies past the single half-grid row. In the next call the begin comes after the
  // end.
  EXPECT_THROW(p.learn_rows(alpha, std::nullopt, 0, 2), std::invalid_argument);
  EXPECT_THROW(p.learn_rows(alpha, std::nullopt, 1, 0), std::invalid_argument);
  EXPECT_THROW(p.learn_pooled(alpha, std::span<const uint8_t>(alpha).first(1)), std::invalid_argument);
  // 64 bytes for an 8 × 4 alpha picture is accepted, so extra bytes do not throw.
  EXPECT_NO_THROW(p.apply(alpha, 8, std::nullopt, true));
  EXPECT_NO_THROW(p.learn(alpha, 8, 4, std::nullopt));
}

}  // namespace
}  // namespace quorrel
