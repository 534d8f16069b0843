/*
 * Tests plan_reload, which takes the count of quick ends so far and how long the page lived since
 * its last reload (nullopt for the first end) and gives the delay before the next reload with the
 * new count. Quick ends wait 1 s and double up to a 60 s cap; a life of a full minute resets the
 * count.
 */
#include "gtk/reload_backoff.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorrel::framework::gtk {
namespace {

using namespace std::chrono_literals;

TEST(ReloadBackoff, TheFirstEndIsMendedAtOnceAndQuickEndsWaitLongerUpToAMinute) {
  const ReloadPlan first = plan_reload(0, std::nullopt);
  EXPECT_EQ(first.delay, 0ms);
  EXPECT_EQ(first.quick_ends, 0);

  // Each end comes 5 s after the reload that mended the one before.
  const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  int quick_ends = first.quick_ends;
  for (const auto delay : expected) {
    const ReloadPlan plan = plan_reload(quick_ends, 5s);
    EXPECT_EQ(plan.delay, delay) << "after " << quick_ends << " quick ends";
    quick_ends = plan.quick_ends;
  }
  // Huge counts, up to the largest int, still give the 60 s cap.
  EXPECT_EQ(plan_reload(1'000'000, 0s).delay, 60s);
  EXPECT_EQ(plan_reload(std::numeric_limits<int>::max(), 0s).delay, 60s);
}

TEST(ReloadBackoff, APageThatLivedAMinuteStartsAfresh) {
  struct Case {
    std::chrono::steady_clock::duration lived;
    std::chrono::milliseconds delay;
    int quick_ends;
  };
  // 59 999 ms is still quick, so 6 becomes 7 and the cap applies; exactly 60 s already starts
  // afresh.
  const Case cases[] = {{59'999ms, 60s, 7}, {60s, 0ms, 0}, {3h, 0ms, 0}};
  for (const Case& c : cases) {
    const ReloadPlan plan = plan_reload(6, c.lived);
    EXPECT_EQ(plan.delay, c.delay) << std::chrono::duration_cast<std::chrono::milliseconds>(c.lived).count() << " ms";
    EXPECT_EQ(plan.quick_ends, c.quick_ends);
  }
  // After the fresh start the next quick end waits a second again.
  EXPECT_EQ(plan_reload(plan_reload(6, 3h).quick_ends, 5s).delay, 1s);
}

}  // namespace
}  // namespace quorrel::framework::gtk
