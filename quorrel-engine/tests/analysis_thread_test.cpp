/*
 * Tests the analysis worker two ways: called directly through run_analysis_job, and running on its
 * own thread from start_analysis_thread. The test models react to red, so solid red and black
 * frames decide which masks come out full or empty. The thread tests check result order and
 * errors. They also check how closing either channel, or a throwing start hook, ends the thread,
 * waiting on link.end each time.
 */
#include "quorrel/engine/analysis_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "quorrel/core/thread.hpp"
#include "quorrel/testing/pixels.hpp"
#include "quorrel/testing/test_data.hpp"

namespace quorrel {
namespace {

using testing::solid_frame;
using testing::stand_in_model;

// A model that fails to load marks the test failed but returns nothing, so the test goes on and
// still reports later mismatches.
std::optional<SegmentationModel> segmentation(const char* file = "segmentation.onnx") {
  auto model = SegmentationModel::create(stand_in_model(file));
  EXPECT_TRUE(model.has_value()) << model.error();
  if (!model) return std::nullopt;
  return std::move(*model);
}

std::optional<ObjectModel> objects(const char* file = "objects.onnx") {
  auto model = ObjectModel::create(stand_in_model(file));
  EXPECT_TRUE(model.has_value()) << model.error();
  if (!model) return std::nullopt;
  return std::move(*model);
}

// Red drives both stand-ins: a red frame is all person and all object, a black one neither.
Frame red(uint32_t w = 64, uint32_t h = 36) { return solid_frame(w, h, 255, 0, 0); }
Frame black(uint32_t w = 64, uint32_t h = 36) { return solid_frame(w, h, 0, 0, 0); }

AnalysisJob job(Frame frame, bool want_person, bool want_objects) {
  AnalysisJob job;
  job.frame = std::move(frame);
  job.want_objects = want_objects;
  job.want_person = want_person;
  return job;
}

// A worker for direct calls; its channels are not used.
AnalysisWorker worker_with(std::optional<SegmentationModel> s, std::optional<ObjectModel> o) {
  // The unnamed job sender and result receiver go out of scope when this returns, so the worker's
  // channels have no other end.
  auto [job_sender, jobs] = make_channel<AnalysisJob>();
  auto [results, result_receiver] = make_channel<AnalysisResult>();
  return AnalysisWorker{std::move(jobs), std::move(results), std::move(s), std::move(o)};
}

// Lets the engine's ends go and waits for the thread to release its models.
void finish(AnalysisLink link) {
  // end is copied first because the link is moved into the inner block and destroyed there, which
  // lets the engine's job sender and result receiver go.
  auto end = link.end;
  { AnalysisLink gone = std::move(link); }
  end->wait();
  EXPECT_TRUE(end->ended());
}

// Both dereference the element found, so the mask must not be empty; the callers assert or know
// its size first.
uint8_t max_of(const std::vector<uint8_t>& mask) { return *std::max_element(mask.begin(), mask.end()); }
uint8_t min_of(const std::vector<uint8_t>& mask) { return *std::min_element(mask.begin(), mask.end()); }

TEST(AnalysisThread, OneResultPerJobInJobOrderFromItsOwnThread) {
  std::string thread_name;
  AnalysisLink link = start_analysis_thread(segmentation(), objects(), [&] { thread_name = current_thread_name(); });
  EXPECT_EQ(thread_name, "quorrel-analyze");  // ran before the start returned

  // The masks come at each job's frame size, so the sizes tell the jobs apart.
  const uint32_t widths[] = {40, 64, 24, 48};
  // All four jobs are queued before the first result is read, so the matching widths in the next
  // loop show that results keep job order.
  for (uint32_t w : widths) ASSERT_TRUE(link.jobs.send(job(red(w, 20), true, true)));
  for (uint32_t w : widths) {
    auto result = link.results.recv();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->errors.empty());
    ASSERT_TRUE(result->person_mask.has_value());
    ASSERT_TRUE(result->objects_mask.has_value());
    EXPECT_EQ(result->person_mask->size(), w * 20u);
    EXPECT_EQ(result->objects_mask->size(), w * 20u);
    EXPECT_GT(min_of(*result->objects_mask), 200);
  }
  // Exactly one result per job: nothing more is waiting.
  EXPECT_FALSE(link.results.try_recv().has_value());
  finish(std::move(link));
}

TEST(AnalysisThread, PersonFailureComesBeforeObjectFailureAndTheThreadGoesOn) {
  AnalysisLink link = start_analysis_thread(segmentation("segmentation_short.onnx"), objects("objects_long.onnx"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(link.jobs.send(job(red(), true, true)));
  for (int i = 0; i < 2; ++i) {
    auto result = link.results.recv();
    ASSERT_TRUE(result.has_value());
    // Each result carries both errors, person first, and no masks; the second result shows the
    // thread kept working after the first failure.
    ASSERT_EQ(result->errors.size(), 2u);
    EXPECT_TRUE(result->errors[0].starts_with("Personen-Fehler: unexpected segmentation model output"))
        << result->errors[0];
    EXPECT_EQ(result->errors[1], "Gegenstands-Fehler: unexpected object model output");
    EXPECT_FALSE(result->person_mask.has_value());
    EXPECT_FALSE(result->objects_mask.has_value());
  }
  finish(std::move(link));
}

TEST(AnalysisJobs, WhatIsComputedFollowsTheJobAndTheModelsThere) {
  struct Case {
    const char* name;
    bool with_segmentation;
    bool with_objects;
    bool want_person;
    bool want_objects;
    bool person_expected;
    bool objects_expected;
  };
  // A mask is made only when the job wants it and its model is there, and a missing model gives no
  // error either.
  const Case cases[] = {
      {"both", true, true, true, true, true, true},
      {"classic, person only", true, true, true, false, true, false},
      {"unified", true, true, false, true, false, true},
      {"object model missing", true, false, true, true, true, false},
      {"no models", false, false, true, true, false, false},
      {"nothing wanted", true, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    AnalysisWorker worker = worker_with(c.with_segmentation ? segmentation() : std::nullopt,
                                        c.with_objects ? objects() : std::nullopt);
    const AnalysisResult result = run_analysis_job(worker, job(red(), c.want_person, c.want_objects));
    EXPECT_TRUE(result.errors.empty()) << c.name;
    EXPECT_EQ(result.person_mask.has_value(), c.person_expected) << c.name;
    EXPECT_EQ(result.objects_mask.has_value(), c.objects_expected) << c.name;
  }
}

TEST(AnalysisJobs, ThePersonFrameAndRegionServeTheSegmentationOnly) {
  AnalysisWorker worker = worker_with(segmentation(), objects());
  AnalysisJob classic = job(black(), true, true);
  classic.person_frame = red();  // the low-light-corrected copy
  classic.roi = BoundingBox{0, 0, 9, 9};
  const AnalysisResult result = run_analysis_job(worker, classic);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  ASSERT_TRUE(result.person_mask && result.objects_mask);
  EXPECT_EQ(max_of(*result.objects_mask), 0);  // the working frame is black
  const std::vector<uint8_t>& person = *result.person_mask;
  EXPECT_GT(person[0], 200);                   // red, inside the grown region
  // Index 35 × 64 + 63 is the last pixel of the 64 × 36 mask, the bottom right corner.
  EXPECT_EQ(person[35 * 64 + 63], 0);          // far outside it
}

TEST(AnalysisJobs, AJobWithoutObjectsForgetsTheirHistory) {
  // With history the objects mask falls slowly after a red frame; without it, at once.
  const auto objects_after_red = [](bool job_without_objects_between) {
    AnalysisWorker worker = worker_with(std::nullopt, objects());
    run_analysis_job(worker, job(red(), false, true));
    // The first objects job leaves smoothing state in prev_probs, which the person-only job in
    // between must clear.
    EXPECT_FALSE(worker.objects->prev_probs.empty());
    if (job_without_objects_between) {
      run_analysis_job(worker, job(red(), true, false));
      EXPECT_TRUE(worker.objects->prev_probs.empty());
    }
    const AnalysisResult result = run_analysis_job(worker, job(black(), false, true));
    return result.objects_mask.value_or(std::vector<uint8_t>{});
  };
  const std::vector<uint8_t> smoothed = objects_after_red(false);
  const std::vector<uint8_t> fresh = objects_after_red(true);
  ASSERT_FALSE(smoothed.empty());
  ASSERT_FALSE(fresh.empty());
  // Smoothed, the black frame still shows some object everywhere; fresh, it shows none.
  EXPECT_GT(min_of(smoothed), 0);
  EXPECT_EQ(max_of(fresh), 0);
}

TEST(AnalysisThread, ClosingTheJobsWhileTheThreadWaitsEndsItWithoutAResult) {
  AnalysisLink link = start_analysis_thread(segmentation(), std::nullopt);
  ASSERT_TRUE(link.jobs.send(job(red(), true, false)));
  // Waiting for one result makes sure the thread is running before its job sender is dropped.
  ASSERT_TRUE(link.results.recv().has_value());
  { auto gone = std::move(link.jobs); }
  // The thread ends and drops its result sender: the result channel closes empty.
  EXPECT_FALSE(link.results.recv().has_value());
  link.end->wait();
}

TEST(AnalysisThread, ClosingTheResultsEndsTheThreadAfterTheRunningJob) {
  AnalysisLink link = start_analysis_thread(std::nullopt, objects());
  { auto gone = std::move(link.results); }
  // The send still succeeds because the thread holds its job receiver until it finds the results
  // gone.
  ASSERT_TRUE(link.jobs.send(job(red(), false, true)));
  // The thread finds nobody to send the result to and ends, dropping its job receiver.
  link.end->wait();
  EXPECT_FALSE(link.jobs.connected());
  EXPECT_FALSE(link.jobs.send(job(red(), false, true)));
}

TEST(AnalysisThread, AFailingStartUpHookStillEndsTheThreadAndClosesTheResults) {
  // The failure hook is replaced by one that does nothing, and it is cleared at the end so later
  // tests are unaffected.
  set_thread_failure_hook([](std::string_view, std::string_view) {});
  AnalysisLink link = start_analysis_thread(std::nullopt, std::nullopt, [] { throw std::runtime_error("priority"); });
  link.end->wait();
  // The throw comes before any job is read, yet the thread still closes both channels.
  EXPECT_FALSE(link.results.recv().has_value());
  EXPECT_FALSE(link.jobs.send(job(red(), true, true)));
  set_thread_failure_hook({});
}

}  // namespace
}  // namespace quorrel
