/*
 * Tests the refinement steps of unified_refine. refine_mask turns a probability map into a binary
 * mask and an alpha. unified_postprocess combines the person and objects logits with an optional
 * objects mask and replaces the previous binary mask in place. Further tests cover temporal_blend,
 * coverage_too_high, motion_stats, tensor_to_gray, box_sum, the morphology and
 * connected_components. Inputs are rectangles painted on synthetic maps, and the tests assert
 * exact pixel values or counts, so thresholds, limits and rounding show up as the numbers traced
 * in the cases.
 */
#include "quorrel/core/unified_refine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorrel/core/worker_pool.hpp"

namespace quorrel {
namespace {

// x and y are the top-left corner; w and h span half-open ranges, as probs_with paints them.
struct Rect {
  uint32_t x, y, w, h;
};

// A probability map of `background` with the rectangles painted at `value`.
std::vector<float> probs_with(uint32_t w, uint32_t h, std::initializer_list<Rect> rects, float value = 0.9f,
                              float background = 0.0f) {
  // Later rectangles overwrite earlier ones; nothing clips, so each rectangle must lie inside w ×
  // h.
  std::vector<float> p(std::size_t{w} * h, background);
  for (const Rect& r : rects) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y) {
      for (uint32_t x = r.x; x < r.x + r.w; ++x) p[std::size_t{y} * w + x] = value;
    }
  }
  return p;
}

std::size_t count_set(const std::vector<uint8_t>& m) {
  std::size_t c = 0;
  for (uint8_t v : m) c += v != 0;
  return c;
}

// With the 400-pixel blob, a 100-pixel second blob is kept either way, while a 40-pixel one is
// kept only when other_people is set.
TEST(RefineMask, SecondBlobKeptByItsShareOfTheLargest) {
  // Largest blob 20×20 = 400 pixels; the second one 25 % (10×10) or 10 % (8×5) of it.
  struct Case {
    Rect second;
    bool other_people;
    bool kept;
  };
  for (const Case c : {Case{{45, 10, 10, 10}, false, true}, Case{{45, 10, 10, 10}, true, true},
                       Case{{45, 10, 8, 5}, false, false}, Case{{45, 10, 8, 5}, true, true}}) {
    const uint32_t w = 64, h = 40;
    // The columns 25 to 44 stay empty, so the two rectangles are separate blobs.
    const auto p = probs_with(w, h, {{5, 5, 20, 20}, c.second});
    const RefinedMask r = refine_mask(p, {}, std::nullopt, w, h, c.other_people);
    EXPECT_EQ(r.binary[std::size_t{12} * w + 12], 1);
    EXPECT_EQ(r.binary[std::size_t{c.second.y + 2} * w + c.second.x + 2], c.kept ? 1 : 0)
        << c.second.w << "x" << c.second.h << " other_people=" << c.other_people;
    // The count equals the painted area exactly, so nothing is grown or trimmed around these
    // rectangles.
    EXPECT_EQ(count_set(r.binary), 400u + (c.kept ? c.second.w * c.second.h : 0u));
  }
}

// The subject of 60 × 40 starts at (20, 5). Adding (40, 30), just under the 10 × 10 square at rows
// 20 to 29, makes one 101-pixel hole, over the limit. A hole touching the bottom edge is still
// filled, but one touching the left, top or right edge is not.
TEST(RefineMask, HoleFillingLimitAndEdges) {
  // 100×50 = 5000 pixels: holes of up to 5000/50 = 100 pixels are filled.
  const uint32_t w = 100, h = 50;
  struct Case {
    const char* name;
    Rect subject;
    std::vector<Rect> holes;
    bool filled;
  };
  const std::vector<Case> cases = {
      {"enclosed 100", {20, 5, 60, 40}, {{40, 20, 10, 10}}, true},
      {"enclosed 101", {20, 5, 60, 40}, {{40, 20, 10, 10}, {40, 30, 1, 1}}, false},
      {"open to the bottom", {20, 5, 60, 45}, {{40, 40, 10, 10}}, true},
      {"open to the left", {0, 5, 60, 40}, {{0, 20, 10, 10}}, false},
      {"open to the top", {20, 0, 60, 40}, {{40, 0, 10, 10}}, false},
      {"open to the right", {40, 5, 60, 40}, {{90, 20, 10, 10}}, false},
  };
  for (const Case& c : cases) {
    auto p = probs_with(w, h, {c.subject});
    std::size_t hole_pixels = 0;
    for (const Rect& r : c.holes) {
      for (uint32_t y = r.y; y < r.y + r.h; ++y) {
        for (uint32_t x = r.x; x < r.x + r.w; ++x) p[std::size_t{y} * w + x] = 0.0f;
      }
      hole_pixels += std::size_t{r.w} * r.h;
    }
    const RefinedMask r = refine_mask(p, {}, std::nullopt, w, h, false);
    const std::size_t subject = std::size_t{c.subject.w} * c.subject.h;
    // A filled hole restores the subject's full area; an unfilled one leaves its pixels out of the
    // count.
    EXPECT_EQ(count_set(r.binary), c.filled ? subject : subject - hole_pixels) << c.name;
  }
}

TEST(RefineMask, HysteresisAndStrongMotion) {
  const uint32_t w = 40, h = 30;
  // Every pixel of the 20 × 20 square is 0.6, below the plain threshold but set when history or
  // motion lowers it.
  const auto p = probs_with(w, h, {{10, 5, 20, 20}}, 0.6f);
  std::vector<uint8_t> prev(std::size_t{w} * h, 0);
  for (uint32_t y = 5; y < 25; ++y) {
    for (uint32_t x = 10; x < 30; ++x) prev[std::size_t{y} * w + x] = 1;
  }
  // The sums are per pixel, followed by low and high; 98 and 490 are the floors that motion_stats
  // gives for a still picture, and a sum of 490 reaches high.
  MotionStats still{std::vector<uint32_t>(std::size_t{w} * h, 0), 98, 490};
  MotionStats moving{std::vector<uint32_t>(std::size_t{w} * h, 490), 98, 490};
  const std::size_t centre = std::size_t{15} * w + 20;

  EXPECT_EQ(refine_mask(p, prev, still, w, h, false).binary[centre], 1) << "foreground last frame";
  EXPECT_EQ(refine_mask(p, {}, still, w, h, false).binary[centre], 0) << "no history";
  EXPECT_EQ(refine_mask(p, {}, moving, w, h, false).binary[centre], 1) << "strong motion";
  // A history with no foreground in it does not lower the threshold.
  EXPECT_EQ(refine_mask(p, std::vector<uint8_t>(std::size_t{w} * h, 0), std::nullopt, w, h, false).binary[centre], 0);
  // Exactly at the threshold is not above it.
  const auto at = probs_with(w, h, {{10, 5, 20, 20}}, 0.7f);
  // A probability of 0.7 itself is left out, so the plain threshold compares strictly.
  EXPECT_EQ(refine_mask(at, {}, std::nullopt, w, h, false).binary[centre], 0);
}

TEST(RefineMask, SmoothingMajorityCountsThirteenOfTwentyFive) {
  // A concave corner (x <= a or y <= b): the pixels (a+1, b+2) and (a+2, b+1) see exactly 13
  // set pixels in their 5×5 window and (a+1, b+1) sees 16, so the majority adds those three;
  // after the two 3×3 means (a+3, b+3) is (85 + 28 + 28) / 9 = 15.
  const uint32_t w = 40, h = 30, a = 15, b = 10;
  std::vector<float> p(std::size_t{w} * h, 0.0f);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (x <= a || y <= b) p[std::size_t{y} * w + x] = 0.9f;
    }
  }
  const RefinedMask r = refine_mask(p, {}, std::nullopt, w, h, false);
  EXPECT_EQ(r.binary[std::size_t{b + 1} * w + a + 1], 0);
  // The sum in the comment above, 141 / 9, is 15.67, so the means round down.
  EXPECT_EQ(r.alpha[std::size_t{b + 3} * w + a + 3], 15);
  EXPECT_EQ(r.alpha[std::size_t{b + 15} * w + a + 20], 0);
  // Deep in the set region the alpha is fully opaque, and deep in the empty quadrant it is 0.
  EXPECT_EQ(r.alpha[0], 255);
}

TEST(RefineMask, EmptyAndNanProbabilities) {
  const uint32_t w = 16, h = 8;
  // Empty probabilities count as background and still yield w × h outputs.
  const RefinedMask none = refine_mask({}, {}, std::nullopt, w, h, false);
  EXPECT_EQ(none.binary, std::vector<uint8_t>(std::size_t{w} * h, 0));
  EXPECT_EQ(none.alpha, std::vector<uint8_t>(std::size_t{w} * h, 0));
  const std::vector<float> nan(std::size_t{w} * h, std::numeric_limits<float>::quiet_NaN());
  // A NaN probability never passes the threshold.
  EXPECT_EQ(refine_mask(nan, {}, std::nullopt, w, h, false).binary, std::vector<uint8_t>(std::size_t{w} * h, 0));
  EXPECT_TRUE(refine_mask({}, {}, std::nullopt, 0, 0, false).alpha.empty());
}

TEST(UnifiedPostprocess, ObjectsOnlyNearThePersonAndNanNeverWins) {
  const uint32_t w = 200, h = 100;  // objects count within w/10 = 20 pixels of the person
  const std::size_t n = std::size_t{w} * h;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> logits(2 * n, nan);
  auto paint = [&](std::size_t plane, Rect r, float v) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y) {
      for (uint32_t x = r.x; x < r.x + r.w; ++x) logits[plane * n + std::size_t{y} * w + x] = v;
    }
  };
  // Plane 0 is background everywhere except the person rectangle and a NaN patch at (150, 70),
  // which must stay unset.
  paint(0, {0, 0, w, h}, -10.0f);
  paint(0, {150, 70, 20, 20}, nan);
  const Rect person{20, 20, 40, 60};
  paint(0, person, 10.0f);
  paint(1, person, 10.0f);
  // Elsewhere the objects plane is NaN: only the objects mask can speak there.
  std::vector<uint8_t> objects(n, 0);
  auto paint_objects = [&](Rect r) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y) {
      for (uint32_t x = r.x; x < r.x + r.w; ++x) objects[std::size_t{y} * w + x] = 255;
    }
  };
  paint_objects({60, 30, 15, 15});   // held next to the person
  paint_objects({60, 60, 6, 6});     // next to the person, but thin
  paint_objects({150, 30, 15, 15});  // far away

  std::vector<uint8_t> prev_binary;
  // prev_binary starts empty and comes back as the n-pixel binary mask.
  const auto alpha = unified_postprocess(prev_binary, w, h, logits, true, n, false, std::nullopt,
                                         std::span<const uint8_t>(objects));
  ASSERT_EQ(alpha.size(), n);
  ASSERT_EQ(prev_binary.size(), n);
  EXPECT_EQ(prev_binary[std::size_t{40} * w + 40], 1);
  // The 15 × 15 object touches the person's right edge at x = 60 and is kept.
  EXPECT_EQ(prev_binary[std::size_t{35} * w + 65], 1) << "object next to the person";
  EXPECT_EQ(prev_binary[std::size_t{62} * w + 62], 0) << "thin object";
  EXPECT_EQ(prev_binary[std::size_t{35} * w + 155], 0) << "object far from the person";
  // Only the person and the adjacent object remain: 2400 + 225 pixels.
  EXPECT_EQ(count_set(prev_binary), 40u * 60 + 15 * 15);

  // Person only: the objects plane is never read and the old binary mask is replaced.
  std::vector<uint8_t> prev2{1, 2, 3};
  // Only the first plane is passed, with the flag false; prev2, of the wrong size, is replaced.
  const auto person_only = unified_postprocess(prev2, w, h, std::span<const float>(logits).first(n), false, n, false,
                                               std::nullopt, std::nullopt);
  EXPECT_EQ(count_set(prev2), 40u * 60);
  EXPECT_EQ(person_only.size(), n);
  // Missing logits count as background.
  std::vector<uint8_t> prev3;
  // Empty logits with the flag set give no pixel and no read past the span.
  EXPECT_EQ(count_set(unified_postprocess(prev3, w, h, {}, true, n, false, std::nullopt, std::nullopt)), 0u);
}

TEST(UnifiedPostprocess, StrongMotionWeakensTheObjectsMask) {
  // An object byte of 130 next to the person: 0.51 at full weight clears the 0.5 of a pixel
  // that was subject last frame; under strong motion its 0.75 weight gives 0.38, below even
  // the lowered threshold of 0.4.
  const uint32_t w = 100, h = 100;
  const std::size_t n = std::size_t{w} * h;
  std::vector<float> logits(2 * n, -10.0f);
  std::vector<uint8_t> objects(n, 0), last(n, 0);
  for (uint32_t y = 20; y < 80; ++y) {
    for (uint32_t x = 20; x < 60; ++x) {
      logits[std::size_t{y} * w + x] = logits[n + std::size_t{y} * w + x] = 10.0f;
      last[std::size_t{y} * w + x] = 1;
    }
  }
  for (uint32_t y = 30; y < 45; ++y) {
    for (uint32_t x = 60; x < 75; ++x) {
      objects[std::size_t{y} * w + x] = 130;
      last[std::size_t{y} * w + x] = 1;
    }
  }
  struct Case {
    uint32_t motion;  // at every pixel; high is 490
    uint8_t want;
  };
  // A motion of 489 is still below high, so full weight applies; strong motion starts at 490,
  // which equals high.
  for (const Case c : {Case{0, 1}, Case{489, 1}, Case{490, 0}}) {
    std::vector<uint8_t> prev_binary = last;
    const MotionStats motion{std::vector<uint32_t>(n, c.motion), 98, 490};
    unified_postprocess(prev_binary, w, h, logits, true, n, false, motion, std::span<const uint8_t>(objects));
    EXPECT_EQ(prev_binary[std::size_t{35} * w + 65], c.want) << "motion " << c.motion;
    // The person's interior stays set at every motion level.
    EXPECT_EQ(prev_binary[std::size_t{50} * w + 40], 1) << "motion " << c.motion;
  }
}

TEST(TemporalBlend, StepsAndWeights) {
  const uint32_t w = 20, h = 20;
  const std::size_t n = std::size_t{w} * h;
  struct Case {
    const char* name;
    uint8_t prev, cur;
    uint32_t motion;    // picture motion at every pixel (low 98, high 490)
    bool whole_block;   // the whole mask changes (large mask change) or one pixel only
    uint8_t want;
  };
  // The weight is out of 256, and a change moves by at least 1 (+3 at 64 gives 192/256, yet 101).
  // −200 at weight 64 moves 50, to 200. Motion 294 is half way from 98 to 490 and gets weight 160,
  // half way from 64 to 256, so +100 becomes +62.5, rounded down to 162.
  for (const Case c : {
           Case{"no change", 77, 77, 0, false, 77},
           Case{"+1 at weight 64", 100, 101, 0, false, 101},
           Case{"-1 at weight 64", 100, 99, 0, false, 99},
           Case{"+3 at weight 64 (m 192)", 100, 103, 0, false, 101},
           Case{"+4 at weight 64 (m 256)", 100, 104, 0, false, 101},
           Case{"-200 at weight 64", 250, 50, 0, false, 200},
           Case{"strong motion takes all", 10, 200, 490, false, 200},
           Case{"half-way motion weight 160", 100, 200, 294, false, 162},
           Case{"large mask change takes all", 0, 200, 0, true, 200},
           Case{"mask change ramp (weight 128)", 0, 60, 0, true, 30},
       }) {
    // cur starts equal to prev; then either the whole mask or only the centre pixel changes.
    std::vector<uint8_t> prev(n, c.prev), cur(n, c.prev);
    const std::size_t at = std::size_t{10} * w + 10;
    if (c.whole_block) {
      cur.assign(n, c.cur);
    } else {
      cur[at] = c.cur;
    }
    MotionStats m{std::vector<uint32_t>(n, c.motion), 98, 490};
    EXPECT_EQ(temporal_blend(cur, prev, m, w, h)[at], c.want) << c.name;
  }
}

TEST(TemporalBlend, WithoutHistoryCopies) {
  const std::vector<uint8_t> cur{1, 2, 3, 4};
  const MotionStats m{std::vector<uint32_t>(4, 0), 98, 490};
  EXPECT_EQ(temporal_blend(cur, {}, m, 2, 2), cur);
  // Without motion stats, or with sums of the wrong size, the current mask is copied as it is.
  EXPECT_EQ(temporal_blend(cur, std::vector<uint8_t>(4, 200), std::nullopt, 2, 2), cur);
  EXPECT_EQ(temporal_blend(cur, std::vector<uint8_t>(4, 200), MotionStats{{0, 0}, 98, 490}, 2, 2), cur);
  EXPECT_TRUE(temporal_blend({}, {}, MotionStats{}, 0, 0).empty());
}

TEST(CoverageTooHigh, EightyFivePercentAbove128) {
  struct Case {
    std::size_t above, at128, below;
    bool want;
  };
  // The share counts only bytes above 128, and needs at least 85 %: 17 of 20 passes, 16 of 19
  // (84.2 %) does not, and an empty mask counts as too high.
  for (const Case c : {Case{85, 0, 15, true}, Case{84, 0, 16, false}, Case{84, 1, 15, false}, Case{100, 0, 0, true},
                       Case{0, 0, 0, true}, Case{17, 0, 3, true}, Case{16, 0, 3, false}}) {
    std::vector<uint8_t> m;
    m.insert(m.end(), c.above, 129);
    m.insert(m.end(), c.at128, 128);
    m.insert(m.end(), c.below, 0);
    EXPECT_EQ(coverage_too_high(m), c.want) << c.above << "/" << c.at128 << "/" << c.below;
  }
}

TEST(MotionStats, LowerQuartileOfEverySixteenthSum) {
  // One row of 80: samples at 0, 16, 32, 48, 64. A single difference d at a sample gives a
  // 7×7 sum of 7·d there (the one row repeats at the top and bottom border).
  const uint32_t w = 80, h = 1;
  std::vector<uint8_t> prev(w, 100), gray(w, 100);
  gray[16] = 150;  // 350
  gray[32] = 110;  // 70
  gray[48] = 70;   // 210
  gray[64] = 120;  // 140
  const auto m = motion_stats(gray, prev, w, h);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->sums[16], 350u);
  EXPECT_EQ(m->sums[0], 0u);
  // Sorted samples 0, 70, 140, 210, 350: index 5/4 = 1 gives 70.
  EXPECT_EQ(m->low, 70u * 3 / 2 + 98);
  EXPECT_EQ(m->high, 70u * 3 + 490);

  // Without a previous frame there are no stats.
  EXPECT_FALSE(motion_stats(gray, {}, w, h).has_value());
  EXPECT_FALSE(motion_stats({}, {}, 0, 0).has_value());
  const auto still = motion_stats(prev, prev, w, h);
  ASSERT_TRUE(still.has_value());
  // With no motion the quartile is 0, and the bounds fall to the floors 98 and 490.
  EXPECT_EQ(still->low, 98u);
  EXPECT_EQ(still->high, 490u);
}

TEST(TensorToGray, UndoesNormalisationAndSaturates) {
  // The ImageNet mean and standard deviation per channel, which tensor_to_gray undoes.
  auto norm = [](float v, float mean, float sd) { return (v / 255.0f - mean) / sd; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> r{norm(0, 0.485f, 0.229f), norm(200, 0.485f, 0.229f), 100.0f, -100.0f, nan};
  const std::vector<float> g{norm(0, 0.456f, 0.224f), norm(200, 0.456f, 0.224f), 100.0f, -100.0f, 0.0f};
  const std::vector<float> b{norm(0, 0.406f, 0.225f), norm(200, 0.406f, 0.225f), 100.0f, -100.0f, 0.0f};
  const auto gray = tensor_to_gray(r, g, b);
  ASSERT_EQ(gray.size(), 5u);
  EXPECT_EQ(gray[0], 0);
  EXPECT_NEAR(gray[1], 200, 1);
  EXPECT_EQ(gray[2], 255);
  EXPECT_EQ(gray[3], 0);
  // Values beyond the range saturate at 0 or 255, and a NaN red gives 0.
  EXPECT_EQ(gray[4], 0);
}

TEST(BoxSum, ClampedBordersAndShortMaps) {
  for (unsigned workers : {1u, 3u}) {
    pool::ScopedWorkers scoped(workers);
    // Each pixel sums its (2r + 1)² window, with coordinates outside the picture clamped to the
    // nearest edge pixel.
    EXPECT_EQ(box_sum(std::vector<uint32_t>(9, 1), 3, 3, 1), std::vector<uint32_t>(9, 9));
    // A corner value is repeated outside the picture: four of the 3×3 window at the corner.
    std::vector<uint32_t> corner(16, 0);
    corner[0] = 5;
    const auto s = box_sum(corner, 4, 4, 1);
    // At (0, 0) the clamped window reads (0, 0) four times, giving 20; at (1, 0) it reads it
    // twice, giving 10.
    EXPECT_EQ(s[0], 20u);
    EXPECT_EQ(s[1], 10u);
    EXPECT_EQ(s[5], 5u);
    EXPECT_EQ(s[2], 0u);
    // Radius larger than the picture.
    EXPECT_EQ(box_sum(std::vector<uint32_t>{1, 2}, 2, 1, 3), (std::vector<uint32_t>{7 * (4 + 3 * 2), 7 * (4 * 2 + 3)}));
    // Missing values count as zero.
    EXPECT_EQ(box_sum(std::vector<uint32_t>{1, 1}, 2, 2, 0), (std::vector<uint32_t>{1, 1, 0, 0}));
    EXPECT_TRUE(box_sum({}, 0, 5, 1).empty());
  }
}

TEST(Morphology, DilateAndOpen) {
  // Any nonzero byte counts as set, and outputs are 0 or 1.
  const std::vector<uint8_t> m{0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 4×3
  EXPECT_EQ(dilate_mask(m, 4, 3, 0), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The radius makes a square window, diagonals included.
  EXPECT_EQ(dilate_mask(m, 4, 3, 1), (std::vector<uint8_t>{1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(dilate_mask(m, 4, 3, 100), std::vector<uint8_t>(12, 1));
  EXPECT_TRUE(dilate_mask(m, 0, 3, 1).empty());
  EXPECT_TRUE(dilate_mask(m, 4, 0, 1).empty());

  // The picture's border does not erode; a blob narrower than the window disappears.
  EXPECT_EQ(open_mask(std::vector<uint8_t>(12, 1), 4, 3, 2), std::vector<uint8_t>(12, 1));
  std::vector<uint8_t> blob(100, 0);
  for (uint32_t y = 3; y < 7; ++y) {
    for (uint32_t x = 2; x < 8; ++x) blob[y * 10 + x] = 1;
  }
  EXPECT_EQ(open_mask(blob, 10, 10, 1), blob);
  // The 6 × 4 blob survives a 3 × 3 window but not a 5 × 5 one, which is taller than its four
  // rows.
  EXPECT_EQ(open_mask(blob, 10, 10, 2), std::vector<uint8_t>(100, 0));
}

TEST(ConnectedComponents, LabelsInScanOrderWithoutRecursion) {
  // 4-neighbourhood: diagonal neighbours are separate components.
  const std::vector<uint8_t> m{1, 0, 1,  //
                               0, 1, 0,  //
                               1, 1, 0};
  const Components c = connected_components(m, 3, 3);
  // Labels start at 1 in scan order; sizes[0] is 0 for the background. (0, 2) and (1, 2) join (1,
  // 1) under label 3.
  EXPECT_EQ(c.labels, (std::vector<uint32_t>{1, 0, 2, 0, 3, 0, 3, 3, 0}));
  EXPECT_EQ(c.sizes, (std::vector<uint64_t>{0, 1, 1, 3}));

  // A serpentine filling a large picture: one component, far deeper than any call stack.
  const uint32_t w = 1000, h = 1000;
  std::vector<uint8_t> snake(std::size_t{w} * h, 0);
  for (uint32_t y = 0; y < h; y += 2) {
    for (uint32_t x = 0; x < w; ++x) snake[std::size_t{y} * w + x] = 1;
    // The connectors alternate between the right and left ends, so every even row joins the next
    // into one winding path.
    if (y + 1 < h) snake[std::size_t{y + 1} * w + ((y / 2) % 2 == 0 ? w - 1 : 0)] = 1;
  }
  const Components big = connected_components(snake, w, h);
  ASSERT_EQ(big.sizes.size(), 2u);
  EXPECT_EQ(big.sizes[1], count_set(snake));
}

TEST(ConnectedComponents, MatchesAPlainBreadthFirstLabelling) {
  // Random masks of several densities against the most direct labelling there is.
  uint32_t state = 12345;
  // A fixed linear congruential generator keeps the masks the same on every run.
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int round = 0; round < 30; ++round) {
    const uint32_t w = 1 + next() % 40, h = 1 + next() % 30;
    const uint32_t density = 20 + next() % 60;
    std::vector<uint8_t> m(std::size_t{w} * h);
    // The shift drops the generator's low bits, which cycle with short periods.
    for (auto& v : m) v = (next() >> 8) % 100 < density ? 1 : 0;

    // Labelling in scan order here too means label numbers must match exactly, not just the
    // grouping.
    std::vector<uint32_t> want(m.size(), 0);
    std::vector<uint64_t> sizes{0};
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (m[i] == 0 || want[i] != 0) continue;
      const auto label = static_cast<uint32_t>(sizes.size());
      std::vector<std::size_t> queue{i};
      want[i] = label;
      for (std::size_t k = 0; k < queue.size(); ++k) {
        const std::size_t p = queue[k], x = p % w, y = p / w;
        const std::size_t nb[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
        for (const auto& q : nb) {
          // At x or y = 0 the minus one wraps to a huge unsigned value, which this bound rejects.
          if (q[0] >= w || q[1] >= h) continue;  // wrapped below zero or beyond the edge
          const std::size_t j = q[1] * w + q[0];
          if (m[j] != 0 && want[j] == 0) {
            want[j] = label;
            queue.push_back(j);
          }
        }
      }
      sizes.push_back(queue.size());
    }
    const Components c = connected_components(m, w, h);
    ASSERT_EQ(c.labels, want) << w << "x" << h << " density " << density;
    ASSERT_EQ(c.sizes, sizes);
  }
}

TEST(RefineMask, SameResultWithOneAndThreeWorkers) {
  const uint32_t w = 256, h = 144;
  std::vector<float> p(std::size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      p[std::size_t{y} * w + x] = 0.5f + 0.5f * std::sin(float(x) * 0.07f) * std::cos(float(y) * 0.11f);
    }
  }
  RefinedMask one, three;
  {
    pool::ScopedWorkers scoped(1);
    one = refine_mask(p, {}, std::nullopt, w, h, true);
  }
  {
    pool::ScopedWorkers scoped(3);
    three = refine_mask(p, {}, std::nullopt, w, h, true);
  }
  EXPECT_EQ(one.binary, three.binary);
  EXPECT_EQ(one.alpha, three.alpha);
  // A nonempty mask makes the comparison of the two results meaningful.
  EXPECT_GT(count_set(one.binary), 0u);
}

}  // namespace
}  // namespace quorrel
