/*
 * Tests the classic matting pipeline step by step and as a whole: the objects ramp, the
 * objects-coverage check, merging objects into alpha and foreground, scaling a region of interest,
 * and the AnalysisExchange that sends jobs to an analysis thread and takes back results. It also
 * covers run_classic_pipeline with a matting model from stand_in_model, and the debug dump.
 * FakeAnalysis holds the far ends of the job and result channels, so a test can read the jobs sent
 * and answer them itself. PipelineFixture bundles a manual clock, stage timers, preview state and
 * an exchange into a ClassicFrameContext. All tests log to one process-wide folder.
 */
#include "quorrel/engine/classic_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "quorrel/core/image_codec.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/engine/debug_dump.hpp"
#include "quorrel/settings/log.hpp"
#include "quorrel/testing/pixels.hpp"
#include "quorrel/testing/temp_dir.hpp"
#include "quorrel/testing/test_data.hpp"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using testing::solid_frame;
using testing::stand_in_model;
using testing::TempDir;

// The process-wide log, set up once for every test here (its first folder stays for good).
std::filesystem::path test_log_file() {
  // Being static, the folder lives until the process ends, so every test writes to the same log
  // file.
  static const TempDir folder;
  // The comma expression calls init_log once, during the first call's static initialisation; later
  // calls skip it.
  static const bool ready = (init_log(FixedAppPaths{std::nullopt, folder.path()}, "1.0.0"), true);
  (void)ready;
  // Because all tests share this file, a test counts lines relative to a count taken before it
  // acts.
  return folder.path() / "quorrel.log";
}

// Counts overlapping matches: each search resumes one character after the last hit, so "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// ---------------------------------------------------------------------------------------
// Single steps

TEST(ObjectRamp, BelowOneHundredFiftyNothingAboveTwoHundredFifteenFull) {
  // Each pair is an input and the ramp's output. The pairs fit (v − 150) × 255 / 65 truncated and
  // clamped; for example, 183 gives 33 × 255 / 65 = 129.
  const std::array<std::pair<int, int>, 9> cases = {
      {{0, 0}, {149, 0}, {150, 0}, {151, 3}, {183, 129}, {200, 196}, {215, 255}, {216, 255}, {255, 255}}};
  // The failing input is streamed into the message.
  for (const auto& [in, out] : cases) EXPECT_EQ(object_ramp(static_cast<uint8_t>(in)), out) << in;
}

TEST(ObjectsCoverage, EightyFivePercentAboveOneHundredTwentyEightIsIgnored) {
  // 640 × 360 is 230,400 bytes.
  constexpr std::size_t kCount = 640 * 360;  // 85 % are 195,840 bytes
  struct Case {
    std::size_t covered;
    uint8_t low;  // the value of the other bytes
    bool usable;
  };
  // The cases are one byte under the 85 % limit (usable), exactly at it (ignored), and other bytes
  // at 128 (usable, which shows that only values above 128 count as covered). The last two are a
  // fully covered mask (ignored) and an empty one (usable).
  for (const Case c : {Case{195'839, 0, true}, Case{195'840, 0, false}, Case{195'839, 128, true},
                       Case{kCount, 0, false}, Case{0, 0, true}}) {
    std::vector<uint8_t> mask(kCount, c.low);
    // The first `covered` bytes become 129, the smallest value that counts.
    std::fill_n(mask.begin(), c.covered, 129);
    EXPECT_EQ(objects_mask_usable(mask), c.usable) << c.covered << " / low " << int{c.low};
  }
}

// Pixel by pixel: mask 20 > alpha 10 raises alpha to 20 and copies RGB 1,2,3 into fg. 100 < 200
// keeps it. An equal 50 keeps it too, so only a strictly higher mask wins. 255 > 0 copies
// 13,14,15, skipping the RGBA alpha byte 16.
TEST(MergeObjects, RaisesAlphaAndTakesTheCameraColourWhereTheMaskIsHigher) {
  std::vector<uint8_t> alpha = {10, 200, 50, 0};
  const std::vector<uint8_t> mask = {20, 100, 50, 255};
  std::vector<uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> fg(12, 99);
  merge_objects(alpha, mask, rgba, std::span<uint8_t>(fg));
  EXPECT_EQ(alpha, (std::vector<uint8_t>{20, 200, 50, 255}));
  EXPECT_EQ(fg, (std::vector<uint8_t>{1, 2, 3, 99, 99, 99, 99, 99, 99, 13, 14, 15}));
}

// The expectations show how far each buffer is changed. Alpha is raised over its whole overlap
// with the mask, even past the picture's three pixels. Foreground colours are written only for the
// two whole pixels that both fg and rgba hold, so the odd seventh byte stays 0.
TEST(MergeObjects, TouchesOnlyIndicesEveryBufferHolds) {
  // A mask longer than the alpha, a foreground and a picture shorter than it.
  std::vector<uint8_t> alpha(4, 0);
  const std::vector<uint8_t> mask(6, 255);
  const std::vector<uint8_t> rgba(3 * 4 + 2, 7);   // three whole pixels
  std::vector<uint8_t> fg(2 * 3 + 1, 0);            // two whole pixels
  merge_objects(alpha, mask, rgba, std::span<uint8_t>(fg));
  EXPECT_EQ(alpha, std::vector<uint8_t>(4, 255));
  EXPECT_EQ(fg, (std::vector<uint8_t>{7, 7, 7, 7, 7, 7, 0}));

  // Without foreground colours only the alpha changes.
  std::vector<uint8_t> alpha2 = {0, 0};
  // A one-byte mask changes only alpha2[0]. With nullopt, no foreground buffer is passed.
  merge_objects(alpha2, std::vector<uint8_t>{9}, rgba, std::nullopt);
  EXPECT_EQ(alpha2, (std::vector<uint8_t>{9, 0}));
}

// ramp_and_merge_objects must give exactly what object_ramp on every byte followed by
// merge_objects gives.
TEST(RampAndMergeObjects, SameBytesAsTheRampThenTheMerge) {
  // Sizes that do not fill the last block, a mask longer or shorter than the alpha, and a
  // foreground and picture shorter than both; values around the ramp's ends and the alpha.
  struct Case {
    std::size_t alpha, mask, rgba_pixels, fg_pixels;
    bool with_foreground;
  };
  // The cases are a full preview size, a mask longer than the alpha, a mask shorter than it, and
  // no foreground at all.
  const Case cases[] = {{640 * 360, 640 * 360, 640 * 360, 640 * 360, true},
                        {1000, 1300, 700, 600, true},
                        {1300, 1000, 1300, 1300, true},
                        {777, 777, 777, 0, false}};
  // Each buffer takes its own seed, so the buffers differ from each other yet repeat from run to
  // run.
  uint32_t seed = 70;
  for (const Case& c : cases) {
    auto mask = testing::random_bytes(c.mask, seed++);
    // The values 140 to 229 straddle both ramp ends, 150 and 215.
    for (auto& v : mask) v = static_cast<uint8_t>(140 + v % 90);  // mostly inside the ramp
    // Setting bytes 0 to 255 makes every possible input pass through the ramp once, when the mask
    // is long enough.
    for (std::size_t i = 0; i < 256 && i < mask.size(); ++i) mask[i] = static_cast<uint8_t>(i);
    auto alpha = testing::random_bytes(c.alpha, seed++);
    const auto rgba = testing::random_bytes(4 * c.rgba_pixels, seed++);
    const auto fg = testing::random_bytes(3 * c.fg_pixels, seed++);

    auto expected_mask = mask;
    for (auto& v : expected_mask) v = object_ramp(v);
    auto expected_alpha = alpha;
    auto expected_fg = fg;
    // The expected bytes come from the two separate steps.
    merge_objects(expected_alpha, expected_mask, rgba,
                  c.with_foreground ? std::optional<std::span<uint8_t>>(expected_fg) : std::nullopt);

    auto fg_out = fg;
    ramp_and_merge_objects(alpha, mask, rgba,
                           c.with_foreground ? std::optional<std::span<uint8_t>>(fg_out) : std::nullopt);
    // The mask is compared as well, so the combined call must also leave the ramped values in it.
    EXPECT_EQ(mask, expected_mask) << c.mask;
    EXPECT_EQ(alpha, expected_alpha) << c.mask;
    EXPECT_EQ(fg_out, expected_fg) << c.mask;
  }
}

TEST(ScaleRoi, DividesEveryCornerByTheRatio) {
  // Corners are divided with truncation: 1001 / 2 gives 500 and 1279 / 2 gives 639. A ratio of 1
  // leaves the box unchanged.
  EXPECT_EQ(scale_roi({10, 20, 1001, 700}, 2), (BoundingBox{5, 10, 500, 350}));
  EXPECT_EQ(scale_roi({10, 20, 1001, 700}, 1), (BoundingBox{10, 20, 1001, 700}));
  EXPECT_EQ(scale_roi({0, 0, 1279, 719}, 2), (BoundingBox{0, 0, 639, 359}));
}

// ---------------------------------------------------------------------------------------
// Analysis exchange: the test plays the analysis thread through the other channel ends.

struct FakeAnalysis {
  // The pipeline's jobs arrive here.
  Receiver<AnalysisJob> jobs;
  // Results sent here reach the exchange's take.
  Sender<AnalysisResult> results;
};

// Two channels are made. The exchange gets the job sender and the result receiver, with no end
// record; the fake gets the opposite ends.
std::pair<AnalysisLink, FakeAnalysis> fake_analysis() {
  auto [job_tx, job_rx] = make_channel<AnalysisJob>();
  auto [result_tx, result_rx] = make_channel<AnalysisResult>();
  return {AnalysisLink{std::move(job_tx), std::move(result_rx), nullptr},
          FakeAnalysis{std::move(job_rx), std::move(result_tx)}};
}

// The one-byte person mask tells which job a result answers.
AnalysisResult marked_result(uint8_t mark) {
  AnalysisResult result;
  result.person_mask = std::vector<uint8_t>{mark};
  return result;
}

// The one-byte frame tells the jobs apart.
AnalysisJob marked_job(uint8_t mark) {
  AnalysisJob job;
  job.frame.rgba = {mark};
  return job;
}

// Drains the channel, so the count is every job sent since the last drain.
std::size_t queued_jobs(FakeAnalysis& fake) {
  std::size_t count = 0;
  while (fake.jobs.try_recv()) ++count;
  return count;
}

// With no link, submit discards the job, and there is nothing to wait for or take.
TEST(AnalysisExchange, WithoutAThreadNothingIsSentOrAnswered) {
  AnalysisExchange exchange(std::nullopt);
  exchange.submit(marked_job(1));
  EXPECT_FALSE(exchange.pending());
  EXPECT_FALSE(exchange.take());
}

TEST(AnalysisExchange, AResultNobodyTookIsDroppedBeforeTheNextJob) {
  auto [link, fake] = fake_analysis();
  // The second argument bounds how long take waits for a result; with 1 ms, a silent thread makes
  // take come back empty.
  AnalysisExchange exchange(std::move(link), 1ms);
  exchange.submit(marked_job(1));
  EXPECT_TRUE(exchange.pending());
  fake.results.send(marked_result(1));
  // Before sending job 2, submit discards result 1, which is already waiting.
  exchange.submit(marked_job(2));  // the frame of job 1 never asked for its result
  fake.results.send(marked_result(2));
  const auto result = exchange.take();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->person_mask, std::vector<uint8_t>{2});
  EXPECT_EQ(queued_jobs(fake), 2u);
  // Nothing is owed: job 2's result has been taken.
  EXPECT_EQ(exchange.owed(), 0u);
  EXPECT_FALSE(exchange.take());  // nothing pending any more
}

TEST(AnalysisExchange, ALateResultIsDroppedAndNoJobIsQueuedBehindIt) {
  // Earlier tests may have logged the same line to the shared log, so only the growth is checked.
  const std::size_t lines_before = occurrences(testing::read_file(test_log_file()), "Analyse zu langsam");
  auto [link, fake] = fake_analysis();
  AnalysisExchange exchange(std::move(link), 1ms);

  exchange.submit(marked_job(1));
  // The wait runs out, and job 1 stays owed.
  EXPECT_FALSE(exchange.take());  // the thread hangs
  // While a result is still owed, no new job is sent; the channel keeps only job 1.
  exchange.submit(marked_job(2));  // still busy: not sent
  EXPECT_FALSE(exchange.pending());
  EXPECT_FALSE(exchange.take());
  EXPECT_EQ(queued_jobs(fake), 1u);

  // The thread comes back: the late result is dropped, the new job is answered.
  fake.results.send(marked_result(1));
  // Submit first discards the late result 1, which frees the thread for job 3.
  exchange.submit(marked_job(3));
  fake.results.send(marked_result(3));
  const auto result = exchange.take();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->person_mask, std::vector<uint8_t>{3});
  // Only job 3 was queued since the last drain.
  EXPECT_EQ(queued_jobs(fake), 1u);

  // A second episode is logged again.
  exchange.submit(marked_job(4));
  // Job 4 times out as well; this second slow episode produces the second log line.
  EXPECT_FALSE(exchange.take());

  const std::string log = testing::read_file(test_log_file());
  EXPECT_EQ(occurrences(log, "Analyse zu langsam") - lines_before, 2u) << log;
}

TEST(AnalysisExchange, AGoneThreadGivesNoResultAndNoWait) {
  auto [link, fake] = fake_analysis();
  AnalysisExchange exchange(std::move(link), 1h);
  exchange.submit(marked_job(1));
  // The assignment destroys the old sender, and the new pair's receiver dies with the temporary,
  // so the exchange's receiver sees a closed channel.
  fake.results = make_channel<AnalysisResult>().first;  // the thread's sender is gone
  // take returns at once despite the one-hour limit, because the channel is closed.
  EXPECT_FALSE(exchange.take());
  EXPECT_EQ(exchange.owed(), 0u);
  // After the closed channel, a later submit and take give nothing as well.
  exchange.submit(marked_job(2));
  EXPECT_FALSE(exchange.take());
}

// The test plays a thread whose job never returns: dropping the exchange (the end of an
// engine run) waits for it only as long as the link's clock allows, then leaves it be.
TEST(AnalysisExchange, DroppingItWaitsForAThreadStuckInAJobOnlyABoundedTime) {
  ManualClock clock;
  auto [link, fake] = fake_analysis();
  // The shared end record lets the exchange's destructor see whether the analysis thread has
  // ended.
  auto end = std::make_shared<AnalysisThreadEnd>();
  link.end = end;
  // Waits in the destructor follow this manual clock, so the test decides when the limit is
  // reached.
  link.clock = &clock;
  auto exchange = std::make_unique<AnalysisExchange>(std::move(link));
  exchange->submit(marked_job(1));
  // Draining takes the job off the channel, which stands for the thread being busy with it.
  ASSERT_EQ(queued_jobs(fake), 1u);  // taken; its result never comes

  std::atomic<bool> dropped{false};
  // The exchange is dropped on another thread, because its destructor blocks while it waits.
  std::thread engine([&] {
    exchange.reset();
    dropped = true;
  });
  // The bound of twenty end-waits makes a destructor that never gives up fail the test instead of
  // hanging it.
  const Clock::Instant give_up = clock.now() + 20 * AnalysisExchange::kEndWait;
  while (!dropped && clock.now() < give_up) {
    clock.advance(100ms);
    // The short real sleep lets the waiting thread see each clock step.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(dropped) << "still waiting for the stuck thread";
  // Before giving up, the destructor waited at least kEndWait of clock time.
  EXPECT_GE(clock.now() - Clock::Instant{}, AnalysisExchange::kEndWait);
  end->mark_ended();  // the job returns at last
  engine.join();
  // The thread then finds the engine gone and ends by itself.
  EXPECT_FALSE(fake.results.send(marked_result(1)));
}

// ---------------------------------------------------------------------------------------
// The pipeline with the stand-in matting model: its alpha is red ÷ 255 × the network's
// scale at the start of a stream (0.75 at 640×360 with target 480, 0.4 at 1280×720 with
// 512), and its foreground colours are the frame's own.

MattingModel stand_in_matting(const std::string& name = "matting.onnx") {
  // The named file is found through stand_in_model. Matting models with other names behave
  // differently, as the short-matte test shows.
  auto model = MattingModel::create(stand_in_model(name));
  EXPECT_TRUE(model.has_value()) << model.error();
  return std::move(*model);
}

// A grey frame with a red rectangle [x0, x1) × [y0, y1).
Frame frame_with_box(uint32_t width, uint32_t height, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                     uint8_t grey = 200) {
  // Red is 0 everywhere outside the box, so the matte there is 0 and the frame's other channels
  // are grey.
  Frame frame = solid_frame(width, height, 0, grey, grey);
  for (uint32_t y = y0; y < y1; ++y) {
    // Byte 0 of each RGBA pixel is red; only pixels inside the box get 255.
    for (uint32_t x = x0; x < x1; ++x) frame.rgba[(std::size_t{y} * width + x) * 4] = 255;
  }
  return frame;
}

Frame small_of(const Frame& full) {
  // A 640-wide frame is taken as it is, as 640×360. Anything else is resized to 640×360.
  if (full.width == 640) return Frame{full.rgba, std::nullopt, std::nullopt, 640, 360};
  return Frame{resize_rgba_bytes(full.rgba, full.width, full.height, 640, 360), std::nullopt, std::nullopt, 640, 360};
}

struct PipelineFixture : ::testing::Test {
  ManualClock clock;
  Clock::Instant stage_clock{};
  // Nine durations, indexed by the kStage constants, that the pipeline adds time to.
  std::array<Clock::Duration, 9> stage_times{};
  PreviewShared preview;
  // Declared before `fake` and `exchange`, because both are initialised from it and members are
  // initialised in declaration order.
  std::pair<AnalysisLink, FakeAnalysis> channels = fake_analysis();
  FakeAnalysis& fake = channels.second;
  // The link is moved out of channels.first. Take waits 1 ms, so an unanswered job does not stall
  // a test.
  std::optional<AnalysisExchange> exchange{std::in_place, std::move(channels.first), 1ms};
  ClassicState state;
  // The number of times the pipeline asked for a dump folder.
  int dump_requests = 0;
  std::optional<std::filesystem::path> dump_folder;

  // Each test starts with its own fresh matting model, with no streams yet.
  PipelineFixture() { state.matting_model = stand_in_matting(); }

  ClassicFrameContext context() {
    return ClassicFrameContext{clock, stage_clock, stage_times, preview, &*exchange, [this] {
                                 ++dump_requests;
                                 // std::exchange hands out the folder and clears it, so one set
                                 // folder gives at most one dump.
                                 return std::exchange(dump_folder, std::nullopt);
                               }};
  }

  void run(Frame& full, const Frame& small, SubjectMode subject, bool hd) {
    run_classic_pipeline(state, context(), full, small, subject, hd);
  }

  // The job the pipeline sent in this run, if any.
  std::optional<AnalysisJob> sent_job() { return fake.jobs.try_recv(); }

  bool has_stream(uint32_t width, uint32_t height, uint32_t target) const {
    // A stream key records a size and target the model has run at, which shows which frame was
    // matted.
    return state.matting_model->streams().contains(StreamKey{width, height, target});
  }
};

TEST_F(PipelineFixture, WithoutAMattingModelNothingHappens) {
  state.matting_model.reset();
  Frame full = solid_frame(640, 360, 200, 90, 90);
  run(full, small_of(full), SubjectMode::PersonOnly, false);
  // Without a model, the frame gets no alpha and no foreground, no job is sent and no dump is
  // asked for.
  EXPECT_FALSE(full.alpha);
  EXPECT_FALSE(full.foreground);
  EXPECT_FALSE(sent_job());
  EXPECT_EQ(dump_requests, 0);
  EXPECT_FALSE(state.matte_subject);
}

TEST_F(PipelineFixture, PreviewSizeMattesTheSmallFrameAndMergesObjectsAtTheirOwnSize) {
  Frame full = frame_with_box(640, 360, 200, 100, 400, 300);
  const Frame small = small_of(full);
  AnalysisResult answer;
  answer.person_mask = std::vector<uint8_t>(640 * 360, 0);
  answer.objects_mask = std::vector<uint8_t>(640 * 360, 0);
  // Marks a 10 × 10 objects block at columns and rows 10 to 19.
  for (uint32_t y = 10; y < 20; ++y) std::fill_n(answer.objects_mask->begin() + y * 640 + 10, 10, 255);
  fake.results.send(std::move(answer));

  // hd is set, but at 640×360 the small frame is matted with target 480.
  run(full, small, SubjectMode::PersonAndObjects, true);

  EXPECT_TRUE(has_stream(640, 360, 480));
  EXPECT_EQ(state.matting_model->streams().size(), 1u);
  ASSERT_TRUE(full.alpha);
  ASSERT_EQ(full.alpha->size(), 640u * 360);
  ASSERT_TRUE(state.last_objects);
  EXPECT_EQ(state.last_objects->size(), 640u * 360);
  // The objects block raises the alpha to 255 even though the frame's red is 0 there.
  for (uint32_t y = 10; y < 20; ++y) {
    for (uint32_t x = 10; x < 20; ++x) EXPECT_EQ((*full.alpha)[y * 640 + x], 255) << x << "," << y;
  }
  ASSERT_TRUE(full.foreground);
  EXPECT_EQ(full.foreground->size(), 3u * 640 * 360);
  // Ratio 1: the box of the matte is the region of interest as it is.
  ASSERT_TRUE(state.last_roi);
  // The box is inclusive: the red area [200, 400) × [100, 300) ends at 399 and 299.
  EXPECT_EQ(*state.last_roi, (BoundingBox{200, 100, 399, 299}));

  const auto job = sent_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->frame.rgba, small.rgba);
  EXPECT_EQ(job->frame.width, 640u);
  EXPECT_FALSE(job->frame.alpha);
  EXPECT_FALSE(job->person_frame);  // a bright picture needs no correction
  // No region is sent, because no matte existed before this frame.
  EXPECT_FALSE(job->roi);
  EXPECT_TRUE(job->want_objects);
  EXPECT_TRUE(job->want_person);
}

TEST_F(PipelineFixture, StandardQualityUpsamplesTheSmallMatteWithTheGuidedFilter) {
  Frame full = frame_with_box(1280, 720, 200, 100, 600, 400);
  fake.results.send(AnalysisResult{});
  // Without hd, a 1280×720 frame is matted at preview size and then upsampled.
  run(full, small_of(full), SubjectMode::PersonOnly, false);

  EXPECT_TRUE(has_stream(640, 360, 480));
  EXPECT_FALSE(has_stream(1280, 720, 512));
  ASSERT_TRUE(full.alpha);
  EXPECT_EQ(full.alpha->size(), 1280u * 720);
  ASSERT_TRUE(full.foreground);
  EXPECT_EQ(full.foreground->size(), 3u * 1280 * 720);
  // The box of the upsampled matte, in small-frame coordinates, give or take the filter's edge.
  ASSERT_TRUE(state.last_roi);
  // The box [200, 600) × [100, 400) halves to about 100..299 by 50..199 in small-frame
  // coordinates.
  EXPECT_NEAR(state.last_roi->x0, 100, 3);
  EXPECT_NEAR(state.last_roi->y0, 50, 3);
  EXPECT_NEAR(state.last_roi->x1, 299, 3);
  EXPECT_NEAR(state.last_roi->y1, 199, 3);
  // Under PersonOnly, no objects mask is asked for.
  EXPECT_FALSE(sent_job()->want_objects);

  // The next frame's job carries that region.
  const BoundingBox roi = *state.last_roi;
  fake.results.send(AnalysisResult{});
  run(full, small_of(full), SubjectMode::PersonOnly, false);
  const auto job = sent_job();
  ASSERT_TRUE(job && job->roi);
  // The stored region from the previous frame travels with the next job unchanged.
  EXPECT_EQ(*job->roi, roi);
}

TEST_F(PipelineFixture, HighQualityMattesTheFullFrameAndUpsamplesOnlyTheObjects) {
  Frame full = frame_with_box(1280, 720, 200, 100, 600, 400);
  AnalysisResult answer;
  answer.objects_mask = std::vector<uint8_t>(640 * 360, 0);
  // Objects at small rows 300 to 339 and columns 500 to 539, which is about 1000..1079 by 600..679
  // at full size.
  for (uint32_t y = 300; y < 340; ++y) std::fill_n(answer.objects_mask->begin() + y * 640 + 500, 40, 255);
  fake.results.send(std::move(answer));

  run(full, small_of(full), SubjectMode::PersonAndObjects, true);

  // With hd, a 1280×720 frame is matted with target 512, and the preview stream is never made.
  EXPECT_TRUE(has_stream(1280, 720, 512));
  EXPECT_FALSE(has_stream(640, 360, 480));
  ASSERT_TRUE(full.alpha);
  EXPECT_EQ(full.alpha->size(), 1280u * 720);
  ASSERT_TRUE(state.last_objects);
  EXPECT_EQ(state.last_objects->size(), 1280u * 720);
  // Pixel (1040, 640) lies outside the red box, so its 255 can only come from the upsampled
  // objects.
  EXPECT_EQ((*full.alpha)[std::size_t{640} * 1280 + 1040], 255);  // the middle of the held object
}

TEST_F(PipelineFixture, TheObjectsStageGivesTheBytesOfItsStepsOneAfterTheOther) {
  // The same frame twice from a fresh start: once with an objects mask that adds nothing,
  // once with a rich one; the second must be the first with the mask upsampled along the
  // frame's lumas, ramped and merged, byte for byte.
  const Frame original = frame_with_box(1280, 720, 200, 100, 600, 400);
  const Frame small = small_of(original);
  auto mask = testing::random_bytes(640 * 360, 91);
  // A solid 80 × 100 block of 255 ensures the ramp reaches full strength somewhere beyond the
  // noise.
  for (uint32_t y = 150; y < 250; ++y) std::fill_n(mask.begin() + y * 640 + 300, 80, 255);

  // ::testing::Test leaves TestBody pure virtual. The empty override allows a second fixture with
  // its own model, channels and state.
  struct Plain : PipelineFixture {
    void TestBody() override {}
  } plain;
  AnalysisResult nothing;
  nothing.objects_mask = std::vector<uint8_t>(640 * 360, 0);
  // An all-zero mask is below the ramp everywhere, so it adds nothing to the base matte.
  plain.fake.results.send(std::move(nothing));
  Frame base = original;
  plain.run(base, small, SubjectMode::PersonAndObjects, false);

  AnalysisResult answer;
  answer.objects_mask = mask;
  fake.results.send(std::move(answer));
  Frame full = original;
  run(full, small, SubjectMode::PersonAndObjects, false);

  std::vector<uint8_t> small_luma, full_luma;
  luma_of_rgba(small.rgba, small_luma);
  luma_of_rgba(original.rgba, full_luma);
  // The small mask is upsampled to full size, guided by the lumas of the small and full frames.
  auto objects = guided_filter(mask, small_luma, 640, 360, full_luma, 1280, 720);
  for (auto& v : objects) v = object_ramp(v);
  ASSERT_TRUE(base.alpha && base.foreground && full.alpha && full.foreground);
  // The expected matte is the plain run's matte with the rich mask's objects merged in.
  merge_objects(*base.alpha, objects, original.rgba, std::span<uint8_t>(*base.foreground));
  EXPECT_EQ(*full.alpha, *base.alpha);
  EXPECT_EQ(*full.foreground, *base.foreground);
  ASSERT_TRUE(state.last_objects);
  EXPECT_EQ(*state.last_objects, objects);
}

TEST_F(PipelineFixture, AnObjectsMaskCoveringMostOfThePictureIsIgnored) {
  Frame full = solid_frame(640, 360, 0, 90, 90);
  AnalysisResult answer;
  // A mask of all 255 covers 100 % of the picture, more than the 85 % limit.
  answer.objects_mask = std::vector<uint8_t>(640 * 360, 255);
  fake.results.send(std::move(answer));
  run(full, small_of(full), SubjectMode::PersonAndObjects, false);
  ASSERT_TRUE(full.alpha);
  EXPECT_FALSE(state.last_objects);
  // With the mask ignored and red 0 everywhere, the alpha stays 0.
  EXPECT_EQ(*std::max_element(full.alpha->begin(), full.alpha->end()), 0);
}

TEST_F(PipelineFixture, ADarkPictureSendsItsCorrectedCopyForThePersonMask) {
  for (const auto& [width, hd] : {std::pair{640u, false}, std::pair{1280u, true}}) {
    // width × 9 / 16 gives 360 at 640 and 720 at 1280.
    Frame full = solid_frame(width, width * 9 / 16, 20, 20, 20);
    fake.results.send(AnalysisResult{});
    run(full, small_of(full), SubjectMode::PersonOnly, hd);
    ASSERT_TRUE(state.low_light.active());
    const auto job = sent_job();
    ASSERT_TRUE(job && job->person_frame) << width;
    EXPECT_EQ(job->person_frame->width, 640u);
    // The corrected copy is brighter, while the job's frame keeps the original value 20.
    EXPECT_GT(job->person_frame->rgba[0], 20);
    EXPECT_EQ(job->frame.rgba[0], 20);
    EXPECT_TRUE(full.alpha);
  }
}

TEST_F(PipelineFixture, AMattingFailureLeavesANoteAndNoMatte) {
  // This model's alpha output has the wrong size, which the pipeline reports as a note.
  state.matting_model = stand_in_matting("matting_short_pha.onnx");
  Frame full = solid_frame(640, 360, 200, 90, 90);
  // No folder is written here: after a failed matte, the dump callback is not consulted.
  dump_folder = "/nonexistent/never-written";
  run(full, small_of(full), SubjectMode::PersonOnly, false);
  EXPECT_FALSE(full.alpha);
  EXPECT_EQ(preview.engine_note.get(), "KI-Fehler: unexpected matte size");
  EXPECT_EQ(dump_requests, 0);  // the request waits for a frame with a matte
  // The job was sent, but after the failure its result was not taken.
  EXPECT_TRUE(exchange->pending());  // collected by the next submit
}

TEST_F(PipelineFixture, TheLastAnalysisErrorBecomesTheNote) {
  preview.engine_note.set("alt");
  Frame full = solid_frame(640, 360, 200, 90, 90);
  AnalysisResult answer;
  answer.errors = {"Personen-Fehler: eins", "Gegenstands-Fehler: zwei"};
  fake.results.send(std::move(answer));
  run(full, small_of(full), SubjectMode::PersonAndObjects, false);
  EXPECT_TRUE(full.alpha);
  // Only the last of the result's errors replaces the old note.
  EXPECT_EQ(preview.engine_note.get(), "Gegenstands-Fehler: zwei");

  // A result without errors leaves the note alone.
  fake.results.send(AnalysisResult{});
  run(full, small_of(full), SubjectMode::PersonAndObjects, false);
  EXPECT_EQ(preview.engine_note.get(), "Gegenstands-Fehler: zwei");
}

TEST_F(PipelineFixture, ASubjectOrSizeChangeResetsTheRefinement) {
  Frame still_frame = frame_with_box(640, 360, 200, 100, 400, 300);
  for (int i = 0; i < 3; ++i) {
    Frame full = still_frame;
    run(full, small_of(full), SubjectMode::PersonOnly, false);
  }
  // Three frames without motion: the stillness counters have grown.
  EXPECT_GT(*std::max_element(state.matte_state.still.begin(), state.matte_state.still.end()), 0);

  Frame full = still_frame;
  run(full, small_of(full), SubjectMode::PersonAndObjects, false);
  EXPECT_EQ(state.matte_subject, SubjectMode::PersonAndObjects);
  // Changing the subject mode clears the counters.
  EXPECT_EQ(*std::max_element(state.matte_state.still.begin(), state.matte_state.still.end()), 0);

  Frame big = frame_with_box(1280, 720, 400, 200, 800, 600);
  run(big, small_of(big), SubjectMode::PersonAndObjects, false);
  EXPECT_EQ(state.matte_width, 1280u);
  EXPECT_EQ(state.matte_height, 720u);
  // Changing the frame size also clears them and records the new matte size.
  EXPECT_EQ(*std::max_element(state.matte_state.still.begin(), state.matte_state.still.end()), 0);
}

TEST_F(PipelineFixture, TimeSpentWaitingForTheMasksCountsAsThePersonStage) {
  Frame full = solid_frame(640, 360, 200, 90, 90);
  // The dump request is asked for between the upsampling and the analysis result.
  ClassicFrameContext ctx = context();
  ctx.take_dump_request = [this]() -> std::optional<std::filesystem::path> {
    // Time advanced inside the callback is the only time that passes during this run.
    clock.advance(7ms);
    return std::nullopt;
  };
  stage_times[0] = 1ms;
  run_classic_pipeline(state, ctx, full, small_of(full), SubjectMode::PersonOnly, false);
  // The pipeline never touches index 0, so its preset value remains.
  EXPECT_EQ(stage_times[0], 1ms);
  // All 7 ms are booked to the person stage; the stages listed next get none.
  EXPECT_EQ(stage_times[kStagePerson], 7ms);
  for (std::size_t stage : {kStageMatte, kStageUpscale, kStageRefine, kStageObjects}) {
    EXPECT_EQ(stage_times[stage], 0ms) << stage;
  }
  // The stage clock ends at the current time, so the next stage's time starts from here.
  EXPECT_EQ(stage_clock, clock.now());
}

TEST_F(PipelineFixture, WithoutAnalysisThreadTheMatteIsStillRefined) {
  ClassicFrameContext ctx = context();
  // With no exchange, no analysis is sent or taken.
  ctx.analysis = nullptr;
  Frame full = frame_with_box(1280, 720, 200, 100, 600, 400);
  run_classic_pipeline(state, ctx, full, small_of(full), SubjectMode::PersonAndObjects, false);
  EXPECT_TRUE(full.alpha);
  // A clean plate is still produced without any analysis masks.
  EXPECT_TRUE(state.clean_plate);
  EXPECT_FALSE(state.last_objects);
  EXPECT_FALSE(preview.engine_note.get());
}

TEST(ClassicPipelineWithAnalysisThread, TheStandInModelsDeliverMasksTheMatteCanUse) {
  auto segmentation = SegmentationModel::create(stand_in_model("segmentation.onnx"));
  auto objects = ObjectModel::create(stand_in_model("objects.onnx"));
  ASSERT_TRUE(segmentation && objects);
  // A real analysis thread runs the two models; take may wait up to 30 s, so slow model runs still
  // answer each frame.
  AnalysisExchange exchange(start_analysis_thread(std::move(*segmentation), std::move(*objects)),
                            std::chrono::seconds(30));
  ManualClock clock;
  Clock::Instant stage_clock{};
  std::array<Clock::Duration, 9> stage_times{};
  PreviewShared preview;
  ClassicState state;
  state.matting_model = stand_in_matting();
  TempDir dir;
  int frame_number = 0;
  const ClassicFrameContext context{clock, stage_clock, stage_times, preview, &exchange,
                                    [&]() -> std::optional<std::filesystem::path> {
                                      // The lambda reads frame_number by reference, so only the
                                      // third frame asks for a dump.
                                      if (frame_number != 2) return std::nullopt;
                                      return dir.path() / "dump";
                                    }};
  for (; frame_number < 3; ++frame_number) {
    // The box reaches the bottom edge, 720.
    Frame full = frame_with_box(1280, 720, 400, 100, 900, 720);
    run_classic_pipeline(state, context, full, small_of(full), SubjectMode::PersonAndObjects, false);
    ASSERT_TRUE(full.alpha);
    EXPECT_EQ(full.alpha->size(), 1280u * 720);
  }
  EXPECT_FALSE(preview.engine_note.get());
  EXPECT_TRUE(state.last_roi);
  // person.png exists, so by the third frame the analysis thread had returned a person mask.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dump" / "person.png"));
}

// ---------------------------------------------------------------------------------------
// Debug dump

std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // Names are collected and sorted, so the order of the directory listing does not matter.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(PipelineFixture, ADumpWritesTheTenPicturesWhenEveryPartIsThere) {
  // Sets up the shared log before the dump, so its line lands in the file read below.
  test_log_file();
  TempDir logs;
  // The nested path shows that the dump creates the missing parent folders.
  const std::filesystem::path folder = logs.path() / "nested" / "dump-1";
  dump_folder = folder;

  Frame full = frame_with_box(1280, 720, 200, 100, 600, 400);
  AnalysisResult answer;
  answer.person_mask = std::vector<uint8_t>(640 * 360, 200);
  answer.objects_mask = std::vector<uint8_t>(640 * 360, 0);
  // Only 1000 bytes are 255, far below 85 %, so the objects mask is kept and objects.png is
  // written.
  std::fill_n(answer.objects_mask->begin(), 1000, 255);
  fake.results.send(std::move(answer));
  run(full, small_of(full), SubjectMode::PersonAndObjects, false);

  std::vector<std::string> expected(kDebugDumpFiles.begin(), kDebugDumpFiles.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_in(folder), expected);

  struct Size {
    std::string name;
    uint32_t width, height;
  };
  for (const Size& s : {Size{"frame.png", 1280, 720}, Size{"small.png", 640, 360}, Size{"alpha_raw.png", 1280, 720},
                        Size{"objects.png", 1280, 720}, Size{"person.png", 640, 360}, Size{"fg.png", 1280, 720},
                        Size{"still.png", 640, 360}}) {
    const auto picture = decode_image_file(folder / s.name);
    ASSERT_TRUE(picture) << s.name;
    EXPECT_EQ(picture->width, s.width) << s.name;
    EXPECT_EQ(picture->height, s.height) << s.name;
  }
  // The final matte on disk is the frame's matte.
  const auto final_alpha = decode_image_file(folder / "alpha_final.png");
  ASSERT_TRUE(final_alpha);
  // Every 4099th pixel is sampled. The decoded picture is RGBA, so the grey value of pixel i is at
  // byte 4 × i.
  for (std::size_t i = 0; i < full.alpha->size(); i += 4099) {
    ASSERT_EQ(final_alpha->rgba[4 * i], (*full.alpha)[i]) << i;
  }
  EXPECT_NE(testing::read_file(test_log_file()).find("Debug-Bilder gespeichert: " + folder.string()),
            std::string::npos);

  // One request, one dump.
  run(full, small_of(full), SubjectMode::PersonAndObjects, false);
  // The second run asks again, but the callback now hands out nullopt, so no second folder is
  // made.
  EXPECT_EQ(dump_requests, 2);
  EXPECT_EQ(files_in(logs.path() / "nested").size(), 1u);
}

TEST_F(PipelineFixture, ADumpWithoutMasksLeavesOutObjectsAndPerson) {
  TempDir dir;
  dump_folder = dir.path() / "dump";
  Frame full = solid_frame(640, 360, 200, 90, 90);
  run(full, small_of(full), SubjectMode::PersonOnly, false);
  // No result was sent, so take times out, and the two mask pictures are left out.
  std::vector<std::string> expected;
  for (std::string_view name : kDebugDumpFiles) {
    if (name != "objects.png" && name != "person.png") expected.emplace_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_in(dir.path() / "dump"), expected);
}

TEST(DebugDump, AFolderThatCannotBeMadeIsOnlyLogged) {
  test_log_file();
  TempDir logs;
  testing::write_file(logs.path() / "file", "x");
  // The path goes through a regular file, so the dump folder cannot be created.
  const std::filesystem::path folder = logs.path() / "file" / "dump";
  Frame full = solid_frame(4, 2, 1, 2, 3);
  full.foreground = std::vector<uint8_t>(5, 0);  // not three bytes a pixel: skipped
  const Frame small = solid_frame(2, 1, 1, 2, 3);
  const std::vector<uint8_t> alpha(8, 9);
  const std::vector<uint8_t> still(2, 0);
  write_debug_dump(folder, DebugDumpImages{.full = full,
                                           .small = small,
                                           .alpha_raw = alpha,
                                           .alpha_final = alpha,
                                           .objects = std::nullopt,
                                           .alpha_plate = alpha,
                                           .alpha_refined = alpha,
                                           .person = std::nullopt,
                                           .still = still});
  // Nothing is written, but the log still names the folder, as checked next.
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_NE(testing::read_file(test_log_file()).find("Debug-Bilder gespeichert: " + folder.string()),
            std::string::npos);
}

TEST(DebugDump, PicturesOfTheWrongSizeAreSkipped) {
  TempDir dir;
  Frame full = solid_frame(4, 2, 1, 2, 3);
  // The foreground is one byte short of 4 × 2 × 3.
  full.foreground = std::vector<uint8_t>(4 * 2 * 3 - 1, 0);
  const Frame small = solid_frame(2, 1, 1, 2, 3);
  const std::vector<uint8_t> alpha(8, 9);
  // The full frame has 8 pixels, so 7 object bytes do not fit it.
  const std::vector<uint8_t> objects(7, 9);
  // The small frame has 2 pixels, so 3 person bytes and 5 still bytes do not fit it.
  const std::vector<uint8_t> person(3, 9);
  const std::vector<uint8_t> still(5, 0);
  write_debug_dump(dir.path(), DebugDumpImages{.full = full,
                                               .small = small,
                                               .alpha_raw = alpha,
                                               .alpha_final = alpha,
                                               .objects = std::span<const uint8_t>(objects),
                                               .alpha_plate = alpha,
                                               .alpha_refined = alpha,
                                               .person = std::span<const uint8_t>(person),
                                               .still = still});
  // fg.png, objects.png, person.png and still.png are skipped; the six correctly sized pictures
  // are written.
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"alpha_final.png", "alpha_plate.png", "alpha_raw.png",
                                                            "alpha_refined.png", "frame.png", "small.png"}));
}

}  // namespace
}  // namespace quorrel
