#include "quorrel/engine/capture_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quorrel/capture/sim_media_platform.hpp"
#include "quorrel/core/thread.hpp"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using media::SimRead;

constexpr const char* kLink = "cam";

// One camera frame whose every byte is `value` (so its RGBA pixels are value, value, value, 255).
SimRead frame_of(uint32_t width, uint32_t height, uint8_t value, bool blocks = false) {
  return SimRead{.bytes = std::vector<uint8_t>(std::size_t{width} * height * 4, value), .blocks = blocks};
}

uint8_t value_of(const Frame& frame) { return frame.rgba.empty() ? 0 : frame.rgba[0]; }

// Spins until `done()`; the thread under test gets there on its own, without a time limit.
template <class Done>
void await(Done done) {
  while (!done()) std::this_thread::yield();
}

void await_end(const std::shared_ptr<CaptureShared>& shared) {
  std::unique_lock lock(shared->end_mutex);
  shared->end_cv.wait(lock, [&] { return shared->ended; });
}

std::size_t count_calls(const media::SimMediaPlatform& sim, std::string_view prefix) {
  std::size_t n = 0;
  for (const std::string& call : sim.calls()) n += call.starts_with(prefix);
  return n;
}

// A simulated camera, opened (its test read taken), ready to be moved into a thread.
class CaptureThreadTest : public ::testing::Test {
 protected:
  void open(uint32_t width = 8, uint32_t height = 4) {
    width_ = width;
    height_ = height;
    media::SimScript script;
    script.device_lists = {{media::sim_camera("Kamera", kLink,
                                              {media::sim_native(width, height, 30, 1, "NV12"),
                                               media::sim_native(width / 2, height / 2, 15, 1, "NV12")})}};
    sim_ = std::make_shared<media::SimMediaPlatform>(std::move(script));
    auto capture = open_camera(sim_, std::nullopt, std::nullopt);
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    capture_ = std::move(*capture);
    ASSERT_EQ(capture_.width, width);
    sim_->clear_calls();
  }

  CaptureThread start(std::function<void()> on_start = {}) {
    return CaptureThread::start(std::move(capture_), clock_, std::move(on_start));
  }
  void queue(std::vector<SimRead> reads) { sim_->queue_reads(kLink, std::move(reads)); }
  SimRead frame(uint8_t value, bool blocks = false) const { return frame_of(width_, height_, value, blocks); }

  ManualClock clock_;
  std::shared_ptr<media::SimMediaPlatform> sim_;
  CameraCapture capture_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

TEST_F(CaptureThreadTest, UntakenFramesAreReplacedByNewerOnes) {
  open();
  queue({frame(1), frame(2), frame(3), frame(4), frame(9, /*blocks=*/true)});
  std::string thread_name;
  CaptureThread thread = start([&] { thread_name = current_thread_name(); });
  await([&] { return sim_->blocked_reads() == 1; });

  EXPECT_EQ(thread_name, "quorrel-capture");  // the start-up hook ran first, on the thread
  EXPECT_EQ(thread.frames_read(), 4u);
  EXPECT_EQ(thread.stats().reads, 4u);
  auto newest = thread.wait_for_frame(1500ms);
  ASSERT_TRUE(newest.has_value()) << newest.error();
  EXPECT_EQ(value_of(*newest), 4);
  EXPECT_EQ(newest->width, width_);
  {
    // Taken once: the slot is empty again.
    std::lock_guard lock(thread.shared().slot.mutex);
    EXPECT_FALSE(thread.shared().slot.frame.has_value());
  }
  sim_->release_blocked_reads(kLink);
  auto next = thread.wait_for_frame(1500ms);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(thread.stop());
}

TEST_F(CaptureThreadTest, ASlowEngineNeverGetsAnOlderFrameAfterANewerOne) {
  open();
  std::vector<SimRead> reads;
  for (int i = 1; i <= 200; ++i) reads.push_back(frame(static_cast<uint8_t>(i)));
  reads.push_back(frame(255, /*blocks=*/true));  // the camera pauses after the last one
  queue(std::move(reads));
  CaptureThread thread = start();

  int last = 0;
  int taken = 0;
  while (last < 200) {
    auto frame = thread.wait_for_frame(1500ms);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const int value = value_of(*frame);
    EXPECT_GT(value, last);
    last = value;
    ++taken;
    for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();  // the engine's own work
  }
  EXPECT_LE(taken, 200);
  EXPECT_EQ(thread.frames_read(), 200u);
  sim_->release_blocked_reads(kLink);
  EXPECT_TRUE(thread.stop());
}

TEST_F(CaptureThreadTest, RequestsWaitingDuringAReadAreAnsweredAfterItsHandOver) {
  open();
  queue({frame(7, /*blocks=*/true)});
  CaptureThread thread = start();
  await([&] { return sim_->blocked_reads() == 1; });

  std::vector<Receiver<CameraFormatList>> replies;
  for (std::optional<std::string> id : {std::optional<std::string>(kLink), std::optional<std::string>()}) {
    auto [reply, receiver] = make_channel<CameraFormatList>();
    EXPECT_TRUE(thread.forward(CameraInfoRequest{id, std::move(reply)}));
    replies.push_back(std::move(receiver));
  }
  EXPECT_FALSE(replies[0].try_recv().has_value());  // not while the read blocks

  sim_->release_blocked_reads(kLink);
  for (auto& replies_of_one : replies) {
    auto list = replies_of_one.recv();
    ASSERT_TRUE(list.has_value());
    EXPECT_GE(thread.frames_read(), 1u);
    ASSERT_EQ(list->formats.size(), 2u);
    EXPECT_EQ(list->formats[0], (CameraFormatChoice{width_, height_, 30.0f}));
    EXPECT_EQ(list->formats[1], (CameraFormatChoice{width_ / 2, height_ / 2, 15.0f}));
    ASSERT_TRUE(list->current.has_value());
    EXPECT_EQ(*list->current, (CameraFormatChoice{width_, height_, 30.0f}));
    EXPECT_FALSE(replies_of_one.recv().has_value());  // exactly one answer each, then closed
  }
  EXPECT_TRUE(thread.stop());
}

TEST_F(CaptureThreadTest, ARequestForAnotherCameraIsDroppedUnanswered) {
  open();
  CaptureThread thread = start();
  EXPECT_EQ(thread.camera_id(), kLink);
  auto [reply, receiver] = make_channel<CameraFormatList>();
  EXPECT_FALSE(thread.forward(CameraInfoRequest{"other-camera", std::move(reply)}));
  EXPECT_FALSE(receiver.recv().has_value());  // closed at once, never answered
  EXPECT_TRUE(thread.stop());
}

TEST_F(CaptureThreadTest, AReadErrorEndsTheThreadReleasesTheCameraAndStaysStored) {
  open();
  queue({frame(3), SimRead{.flags = media::kReadFlagEndOfStream}});
  CaptureThread thread = start();
  auto shared = thread.shared_records();
  await_end(shared);

  EXPECT_EQ(thread.frames_read(), 2u);  // the failed read counts
  EXPECT_EQ(thread.stats().reads, 2u);
  EXPECT_EQ(count_calls(*sim_, "Shutdown"), 1u);  // the media source was shut down
  // The frame stored before the failure comes first, then the error, as often as asked.
  auto stored = thread.wait_for_frame(1500ms);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(value_of(*stored), 3);
  for (int i = 0; i < 2; ++i) {
    auto failed = thread.wait_for_frame(1500ms);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "camera stream ended");
  }
  EXPECT_EQ(clock_.now(), Clock::Instant{});  // no wait ran out

  // A request to an ended thread is refused and its reply closed.
  auto [reply, receiver] = make_channel<CameraFormatList>();
  EXPECT_FALSE(thread.forward(CameraInfoRequest{std::nullopt, std::move(reply)}));
  EXPECT_FALSE(receiver.recv().has_value());
  EXPECT_TRUE(thread.stop());  // joined at once
}

TEST_F(CaptureThreadTest, NoFrameWithinTheLimitIsReported) {
  open();
  queue({frame(1, /*blocks=*/true)});
  CaptureThread thread = start();
  await([&] { return sim_->blocked_reads() == 1; });

  std::optional<Result<Frame>> outcome;
  std::atomic<bool> done{false};
  std::thread engine([&] {
    outcome = thread.wait_for_frame(1500ms);
    done = true;
  });
  const Clock::Instant begin = clock_.now();
  // The engine's wait ends only when the clock has moved by its whole limit.
  while (!done) {
    clock_.advance(100ms);
    std::this_thread::yield();
  }
  engine.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), "Kamera liefert keine Bilder mehr");
  EXPECT_GE(clock_.now() - begin, 1500ms);
  sim_->release_blocked_reads(kLink);
  EXPECT_TRUE(thread.stop());
}

TEST_F(CaptureThreadTest, TheNextReadsFollowAChangedReadMode) {
  open(1280, 720);
  queue({frame(1, /*blocks=*/true)});
  CaptureThread thread = start();
  await([&] { return sim_->blocked_reads() == 1; });
  EXPECT_FALSE(thread.read_mode().scale);
  thread.set_read_mode(ReadOptions{.scale = true, .width = 640, .height = 360});
  EXPECT_TRUE(thread.read_mode().scale);
  sim_->release_blocked_reads(kLink);

  // The blocked read copied the old mode; every frame stored after the next read is scaled.
  await([&] { return thread.frames_read() >= 3; });
  auto frame = thread.wait_for_frame(1500ms);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(frame->height, 360u);
  EXPECT_EQ(frame->rgba.size(), 640u * 360u * 4u);
  EXPECT_TRUE(thread.stop());
}

TEST_F(CaptureThreadTest, StoppingAThreadStuckInAReadLetsItGoAndItEndsLater) {
  open();
  queue({frame(5, /*blocks=*/true)});
  CaptureThread thread = start();
  auto shared = thread.shared_records();
  await([&] { return sim_->blocked_reads() == 1; });

  std::atomic<int> stopped{-1};
  std::thread engine([&] { stopped = thread.stop() ? 1 : 0; });
  while (stopped < 0) {
    clock_.advance(100ms);
    std::this_thread::yield();
  }
  engine.join();
  EXPECT_EQ(stopped, 0);
  EXPECT_GE(clock_.now() - Clock::Instant{}, CaptureThread::kStopWait);
  EXPECT_TRUE(thread.stop());  // already let go: nothing more to wait for
  EXPECT_EQ(count_calls(*sim_, "Shutdown"), 0u);

  // The read finally returns: the thread stores its frame, sees `stop` and releases its camera.
  sim_->release_blocked_reads(kLink);
  await_end(shared);
  EXPECT_EQ(count_calls(*sim_, "Shutdown"), 1u);
  std::lock_guard lock(shared->slot.mutex);
  ASSERT_TRUE(shared->slot.frame.has_value());
  EXPECT_EQ(value_of(*shared->slot.frame), 5);
}

TEST_F(CaptureThreadTest, DroppingTheHandleStopsARunningThread) {
  open();
  std::shared_ptr<CaptureShared> shared;
  {
    CaptureThread thread = start();
    shared = thread.shared_records();
    await([&] { return thread.frames_read() >= 2; });
    CaptureThread moved = std::move(thread);
    EXPECT_EQ(moved.camera_id(), kLink);
  }
  // Both ends let go: the thread had ended and was joined, its camera released.
  std::lock_guard lock(shared->end_mutex);
  EXPECT_TRUE(shared->ended);
  EXPECT_TRUE(shared->stop.load());
  EXPECT_EQ(count_calls(*sim_, "Shutdown"), 1u);
}

TEST_F(CaptureThreadTest, StatisticsResetKeepsTheReadCount) {
  open();
  queue({frame(1), frame(2), frame(3, /*blocks=*/true)});
  CaptureThread thread = start();
  await([&] { return sim_->blocked_reads() == 1; });
  EXPECT_EQ(thread.stats().since, Clock::Instant{});
  const Clock::Instant later = Clock::Instant{} + 5s;
  thread.reset_stats(later);
  const CaptureStats stats = thread.stats();
  EXPECT_EQ(stats.reads, 0u);
  EXPECT_EQ(stats.read_time, Clock::Duration{0});
  EXPECT_EQ(stats.since, later);
  EXPECT_EQ(thread.frames_read(), 2u);  // never reset
  sim_->release_blocked_reads(kLink);
  EXPECT_TRUE(thread.stop());
}

}  // namespace
}  // namespace quorrel
