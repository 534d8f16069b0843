/*
 * Tests closeness_factor, which measures a subject's width in a 0/255 mask and ramps a returned
 * factor between 0 and 1. The width is the 90th-percentile person-pixel count of the non-empty
 * rows, divided by the row width. The measurement flips a near/far flag, with a gap between the
 * count that enters near and the count that leaves it. The factor then moves by elapsed time over
 * 300 ms per full range. The Closeness struct carries threshold, near, ratio, has_ratio and factor
 * from call to call, and set_threshold and reset return it to fully shown.
 */
#include "quorrel/core/distance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quorrel {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kWidth = 640;

// A mask of kWidth-byte rows, each with the given number of person pixels (255) followed
// by background.
std::vector<uint8_t> mask_with_rows(const std::vector<uint32_t>& counts) {
  // Rows are laid end to end with no padding, so row y starts at y * kWidth.
  std::vector<uint8_t> mask(counts.size() * kWidth, 0);
  for (std::size_t y = 0; y < counts.size(); ++y)
    for (uint32_t x = 0; x < counts[y]; ++x) mask[y * kWidth + x] = 255;
  return mask;
}

// Gives 1..n, so the element at zero-based index k is k + 1 and an expected ratio reads straight
// off the index: ascending(20) at index 18 is 19.
std::vector<uint32_t> ascending(uint32_t n) {
  std::vector<uint32_t> v;
  for (uint32_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// A threshold of 0 or below turns the measure off: the factor is forced to 1 even from 0.25, and
// no ratio is kept.
TEST(Closeness, OffReturnsOneWhateverTheMask) {
  for (float threshold : {0.0f, -1.0f}) {
    Closeness c;
    c.threshold = threshold;
    c.factor = 0.25f;
    EXPECT_EQ(closeness_factor(c, mask_with_rows({1, 1, 1, 1, 1}), kWidth, 1s), 1.0f);
    EXPECT_EQ(c.factor, 1.0f);
    EXPECT_FALSE(c.has_ratio);
  }
}

// With n non-empty rows sorted ascending, the chosen row sits at index n * 9 / 10 rounded down.
// For example, 4 rows give index 3 (400) and 360 rows give index 324 (value 325); rows without
// person pixels are not part of n.
TEST(Closeness, NinetiethPercentileOfNonEmptyRows) {
  struct Case { std::vector<uint32_t> counts; float ratio; };
  const Case cases[] = {
      {{100, 200, 300, 400}, 400.0f / 640},
      {{400, 0, 300, 0, 0, 200, 100}, 400.0f / 640},  // empty rows left out
      {ascending(10), 10.0f / 640},                  // index 9
      {ascending(20), 19.0f / 640},                  // index 18
      {ascending(360), 325.0f / 640},                // index 324
  };
  for (const Case& c : cases) {
    Closeness state;
    state.threshold = 0.12f;
    // With 0 ms elapsed the factor cannot move, so only the measurement is under test.
    closeness_factor(state, mask_with_rows(c.counts), kWidth, 0ms);
    EXPECT_TRUE(state.has_ratio);
    EXPECT_EQ(state.ratio, c.ratio) << c.counts.size();
  }
}

TEST(Closeness, ShortLastRowCountsAsARow) {
  std::vector<uint8_t> mask = mask_with_rows({10, 20, 30});
  mask.insert(mask.end(), 5, 255);  // fourth row of 5 bytes
  Closeness state;
  state.threshold = 0.12f;
  closeness_factor(state, mask, kWidth, 0ms);
  EXPECT_TRUE(state.has_ratio);
  // The fifth row holds only 5 bytes, yet it still counts and sorts first.
  EXPECT_EQ(state.ratio, 30.0f / 640);  // counts 5, 10, 20, 30: index 3
}

// Three non-empty rows, an empty mask and five empty rows all leave at most three rows to count,
// so no ratio is measured. The preset 0.5 ratio stays, and near stays false even though 0.5 is
// above the threshold. The factor still ramps down by 100/300 of the range.
TEST(Closeness, ThreeRowsOrLessMeasureNothing) {
  const std::vector<uint8_t> masks[] = {mask_with_rows({600, 600, 600}), {}, mask_with_rows({0, 0, 0, 0, 0})};
  for (const auto& mask : masks) {
    Closeness state;
    state.threshold = 0.12f;
    state.near = false;
    state.ratio = 0.5f;
    EXPECT_FLOAT_EQ(closeness_factor(state, mask, kWidth, 100ms), 1.0f - 1.0f / 3);
    EXPECT_FALSE(state.has_ratio);
    EXPECT_FALSE(state.near);
    EXPECT_EQ(state.ratio, 0.5f);
  }
  Closeness state;
  state.threshold = 0.12f;
  // Width 0 yields no ratio even with four non-empty rows.
  closeness_factor(state, mask_with_rows({1, 1, 1, 1}), 0, 0ms);  // width 0: no measurement
  EXPECT_FALSE(state.has_ratio);
}

TEST(Closeness, HysteresisBoundariesAtThreshold012) {
  struct Case { bool near_before; uint32_t count; bool near_after; };
  // At threshold 0.12 (76.8 of 640 pixels), a near subject stays near at 66 pixels and turns far
  // at 65, while a far one needs 81 to turn near. Between these counts the previous decision
  // stands.
  for (const Case c : {Case{true, 66, true}, Case{true, 65, false}, Case{false, 80, false}, Case{false, 81, true}}) {
    Closeness state;
    state.threshold = 0.12f;
    state.near = c.near_before;
    closeness_factor(state, mask_with_rows(std::vector<uint32_t>(10, c.count)), kWidth, 0ms);
    EXPECT_EQ(state.near, c.near_after) << c.count;
  }
}

TEST(Closeness, LastDecisionHoldsWithoutMask) {
  Closeness state;
  state.threshold = 0.12f;
  // Ten rows of 10 pixels give a ratio of 10/640, well below the threshold, so the subject is far.
  closeness_factor(state, mask_with_rows(std::vector<uint32_t>(10, 10)), kWidth, 0ms);
  ASSERT_FALSE(state.near);
  // Wide enough on its ratio, but the mask is gone: the stored ratio keeps deciding.
  closeness_factor(state, {}, kWidth, 0ms);
  EXPECT_FALSE(state.near);
}

TEST(Closeness, RampIsLinearInTime) {
  // Starts from the default factor, which the first call shows to be 1.
  const auto far_state = [] {
    Closeness s;
    s.threshold = 0.12f;
    s.near = false;
    return s;
  };
  {
    Closeness s = far_state();
    // Each far call lowers the factor by elapsed / 300 ms: 1, then 0.667, then 0.333, then a float
    // remainder just above 0, and the fourth call reaches exactly 0.
    const float first = closeness_factor(s, {}, kWidth, 100ms);
    const float second = closeness_factor(s, {}, kWidth, 100ms);
    const float third = closeness_factor(s, {}, kWidth, 100ms);
    EXPECT_NEAR(first, 0.6667f, 1e-4f);
    EXPECT_NEAR(second, 0.3333f, 1e-4f);
    EXPECT_GT(third, 0.0f);
    EXPECT_LT(third, 1e-5f);
    EXPECT_EQ(closeness_factor(s, {}, kWidth, 100ms), 0.0f);
  }
  // A single step of 300 ms or more goes straight to 0 and never below it.
  for (auto dt : {300ms, 2000ms}) {
    Closeness s = far_state();
    EXPECT_EQ(closeness_factor(s, {}, kWidth, dt), 0.0f);
  }
  {
    Closeness s = far_state();
    // At 30 ms per call it takes ten calls, and each of the first nine leaves a positive
    // remainder.
    for (int call = 1; call < 10; ++call) EXPECT_GT(closeness_factor(s, {}, kWidth, 30ms), 0.0f) << call;
    EXPECT_EQ(closeness_factor(s, {}, kWidth, 30ms), 0.0f);
  }
  {
    // Back up again at the same pace, and never past 1.
    Closeness s = far_state();
    s.factor = 0.0f;
    s.near = true;
    EXPECT_NEAR(closeness_factor(s, {}, kWidth, 150ms), 0.5f, 1e-6f);
    EXPECT_EQ(closeness_factor(s, {}, kWidth, 1s + 500ms), 1.0f);
  }
}

TEST(Closeness, ResetShowsSubjectAtOnceThenRampsAgain) {
  Closeness s;
  s.set_threshold(0.12f);
  const std::vector<uint8_t> far_mask = mask_with_rows(std::vector<uint32_t>(10, 10));
  closeness_factor(s, far_mask, kWidth, 300ms);
  ASSERT_EQ(s.factor, 0.0f);

  s.set_threshold(0.12f + 1e-8f);  // no real change: nothing resets
  EXPECT_EQ(s.factor, 0.0f);
  // A real change shows the subject at once: factor 1, near set and the stored ratio dropped. The
  // next far mask then ramps down again from 1.
  s.set_threshold(0.18f);
  EXPECT_EQ(s.threshold, 0.18f);
  EXPECT_EQ(s.factor, 1.0f);
  EXPECT_TRUE(s.near);
  EXPECT_FALSE(s.has_ratio);
  EXPECT_NEAR(closeness_factor(s, far_mask, kWidth, 100ms), 0.6667f, 1e-4f);

  s.factor = 0.0f;
  // reset restores the fully shown state but keeps the threshold.
  s.reset();
  EXPECT_EQ(s.factor, 1.0f);
  EXPECT_EQ(s.threshold, 0.18f);
}

}  // namespace
}  // namespace quorrel
