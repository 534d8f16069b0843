/*
 * Tests the frame budget and QualityControl, which judges HD frames sent to the virtual camera in
 * windows. When too many frames in a window run over budget, it falls back from HD to SD matting.
 * The fixture feeds windows of 70 frames at one fixed instant. The first ten frames of each window
 * are not judged, and twelve of the remaining sixty over budget cause a fallback. The last test
 * checks HD retries after more than five minutes, the third fallback disabling HD for the version,
 * and that choice being saved in the settings.
 */
#include "quorrel/engine/quality_control.hpp"

#include <gtest/gtest.h>

#include "engine_test_host.hpp"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using testing::LogTail;
using testing::TestHost;

TEST(FrameBudget, NinetyPercentOfTheFrameTimeInSinglePrecision) {
  struct Case {
    std::optional<CaptureMode> mode;
    Clock::Duration budget;
  } cases[] = {
      {CaptureMode{1280, 720, 30.0f}, 29'999'999ns},
      {std::nullopt, 30ms},
      {CaptureMode{1280, 720, 60.0f}, 29'999'999ns},  // clamped to 30
      {CaptureMode{1280, 720, 2.0f}, 179'999'992ns},  // clamped to 5
      {CaptureMode{640, 480, 15.0f}, 59'999'998ns},
  };
  // The budget is 90% of the frame time at the rate clamped to 5–30 fps. For example, 30 fps gives
  // 0.9 / 30 s, about 30 ms, and 2 fps clamped to 5 gives 0.9 / 5 = 180 ms. The few nanoseconds
  // missing from each come from rounding.
  for (const Case& c : cases) EXPECT_EQ(frame_budget_for(c.mode), c.budget);
}

class Quality : public ::testing::Test {
 protected:
  // Runs one window of 70 Hd frames sent to the virtual camera, `over` of the judged ones
  // over budget.
  void window(QualityControl& qc, int over, bool classic = true) {
    for (int i = 1; i <= 70; ++i) {
      // Frames 11 through 10 + over take 40 ms, over the budget, and every other frame takes 10
      // ms.
      const bool slow = i > 10 && i <= 10 + over;
      qc.account(slow ? 40ms : 10ms, budget, true, classic, now, host);
    }
  }

  TestHost host;
  Clock::Instant now = Clock::Instant{} + 1h;
  // This is the 30 fps budget from the table above.
  Clock::Duration budget = 29'999'999ns;
};

TEST_F(Quality, ElevenOverBudgetKeepsHdTwelveStepsDownAndTheFirstTenAreNotJudged) {
  LogTail log;
  QualityControl qc(std::nullopt, "0.14.22", now);
  ASSERT_EQ(qc.quality(), MatteQuality::Hd);
  // Slow frames among the first ten of a window do not count.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(qc.account(50ms, budget, true, true, now, host));
  // Eleven of sixty judged frames over budget stays below the threshold of twelve.
  for (int i = 0; i < 60; ++i) qc.account(i < 11 ? 40ms : 10ms, budget, true, true, now, host);
  EXPECT_EQ(qc.quality(), MatteQuality::Hd);
  EXPECT_EQ(qc.window(), 10u) << "a new window of sixty judged frames starts at once";
  for (int i = 0; i < 60; ++i) qc.account(i < 12 ? 40ms : 10ms, budget, true, true, now, host);
  EXPECT_EQ(qc.quality(), MatteQuality::Sd);
  EXPECT_EQ(qc.fallbacks(), 1u);
  // The line gives the count, the budget in whole milliseconds, and the fallback number out of
  // three.
  EXPECT_TRUE(log.has("Matte: 12/60 Bilder über Budget (29 ms) – 360p-Matte (Fallback 1/3)")) << log.text();
}

TEST_F(Quality, PreviewFramesUnifiedFramesAndSdFramesAreNotCounted) {
  QualityControl qc(std::nullopt, "0.14.22", now);
  // A frame meant only for the preview is given SD.
  EXPECT_EQ(qc.frame_quality(false, now), MatteQuality::Sd);
  for (int i = 0; i < 200; ++i) qc.account(40ms, budget, false, true, now, host);
  window(qc, 60, /*classic=*/false);
  // Neither the preview-only frames nor the unified frames entered a window.
  EXPECT_EQ(qc.window(), 0u);
  EXPECT_EQ(qc.quality(), MatteQuality::Hd);
  // The over-budget answer serves the reuse of the matte all the same.
  EXPECT_TRUE(qc.account(40ms, budget, false, true, now, host));
  // A frame taking exactly the budget is not over it.
  EXPECT_FALSE(qc.account(29'999'999ns, budget, false, true, now, host));
}

TEST_F(Quality, HdIsRetriedAfterMoreThanFiveMinutesAndOffForGoodAfterTheThirdFallback) {
  LogTail log;
  QualityControl qc(std::nullopt, "0.14.22", now);
  for (int fallback = 1; fallback <= 3; ++fallback) {
    window(qc, 12);
    ASSERT_EQ(qc.quality(), MatteQuality::Sd);
    ASSERT_EQ(qc.fallbacks(), static_cast<uint32_t>(fallback));
    // Frames for the preview alone never retry.
    EXPECT_EQ(qc.frame_quality(false, now + 400s), MatteQuality::Sd);
    EXPECT_EQ(qc.frame_quality(true, now + 300s), MatteQuality::Sd);
    // One nanosecond past 300 s is the first moment a retry is allowed, since 300 s exactly still
    // answered SD.
    now += 300s + 1ns;
    const MatteQuality retried = qc.frame_quality(true, now);
    // After the third fallback even a later retry stays in SD.
    EXPECT_EQ(retried, fallback < 3 ? MatteQuality::Hd : MatteQuality::Sd);
  }
  // Only the first two fallbacks lead to a retry, so two lines are logged.
  EXPECT_EQ(log.count_prefix("Matte: Versuch mit 720p-Qualität"), 2);
  EXPECT_TRUE(log.has("Matte: 720p auf diesem PC dauerhaft deaktiviert (bis zum nächsten Update)"));
  EXPECT_EQ(host.settings().clone().matteHdFailed, "0.14.22");
  EXPECT_EQ(load_settings(host.paths()).matteHdFailed, "0.14.22") << "saved in the settings file";

  // The next run of this version starts in Sd and never retries; another version starts in Hd.
  QualityControl next(host.settings().clone().matteHdFailed, "0.14.22", now);
  // The version recorded as failed matches the running one, so HD is off from the start.
  EXPECT_EQ(next.quality(), MatteQuality::Sd);
  EXPECT_FALSE(next.hd_allowed());
  EXPECT_EQ(next.frame_quality(true, now + 1h), MatteQuality::Sd);
  QualityControl updated(std::string("0.14.21"), "0.14.22", now);
  EXPECT_EQ(updated.quality(), MatteQuality::Hd);
  EXPECT_TRUE(updated.hd_allowed());
}

}  // namespace
}  // namespace quorrel
