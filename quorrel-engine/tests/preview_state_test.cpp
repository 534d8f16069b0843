/*
 * Tests PreviewShared, the one-frame slot between the engine and preview readers, along with
 * GuardedText and the request sender in PreviewState. The engine stores frames and gets back an
 * older frame that was never taken. Readers wait on a clock and take the frame out, and they get
 * the slot's sequence number whether or not a frame came. A ManualClock lets a wait pass without
 * sleeping, while the threaded tests use the system clock.
 */
#include "quorrel/engine/preview_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorrel {
namespace {

using namespace std::chrono_literals;

Frame tiny_frame(uint8_t value) {
  Frame frame;
  frame.width = 2;
  frame.height = 1;
  frame.rgba.assign(8, value);
  return frame;
}

TEST(PreviewShared, NoFrameWithinTheWaitAnswersTheCurrentNumber) {
  PreviewShared shared;
  ManualClock clock;
  const TakenPreview taken = shared.wait_for_frame(0, clock);
  EXPECT_FALSE(taken.frame);
  EXPECT_EQ(taken.seq, 0u);
  // With no timeout given the wait lasts 500 ms, and the manual clock shows it advanced by exactly
  // that.
  EXPECT_EQ(clock.now() - Clock::Instant{}, 500ms);
}

TEST(PreviewShared, TheReaderGetsOnlyTheNewestOfTwoStores) {
  PreviewShared shared;
  ManualClock clock;
  EXPECT_FALSE(shared.store_frame(tiny_frame(1)));
  // The untaken older frame comes back to the engine.
  const std::optional<Frame> dropped = shared.store_frame(tiny_frame(2));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->rgba[0], 1);
  const TakenPreview taken = shared.wait_for_frame(0, clock);
  ASSERT_TRUE(taken.frame);
  EXPECT_EQ(taken.frame->rgba[0], 2);
  // Every store counts, so two stores give sequence 2 even though the first frame was dropped.
  EXPECT_EQ(taken.seq, 2u);
  // Taken out: the next reader finds the slot empty although the number stays.
  const TakenPreview again = shared.wait_for_frame(0, clock);
  EXPECT_FALSE(again.frame);
  EXPECT_EQ(again.seq, 2u);
}

TEST(PreviewShared, ClearingDropsTheFrameButKeepsTheNumber) {
  PreviewShared shared;
  ManualClock clock;
  shared.store_frame(tiny_frame(1));
  shared.clear_frame();
  const TakenPreview taken = shared.wait_for_frame(0, clock);
  EXPECT_FALSE(taken.frame);
  EXPECT_EQ(taken.seq, 1u);
  // A caller ahead of the slot gets the lower current number.
  EXPECT_EQ(shared.wait_for_frame(7, clock).seq, 1u);
}

TEST(PreviewShared, TwoWaitingReadersAndOneFrameExactlyOneGetsIt) {
  PreviewShared shared;
  std::atomic<int> got{0};
  std::atomic<int> waiting{0};
  auto reader = [&] {
    ++waiting;
    if (shared.wait_for_frame(0, system_clock(), 3s).frame) ++got;
  };
  std::thread a(reader), b(reader);
  while (waiting < 2) std::this_thread::yield();
  // The readers have announced themselves but may not yet be blocked, and the short sleep lets
  // them start waiting before the store.
  std::this_thread::sleep_for(20ms);
  shared.store_frame(tiny_frame(9));
  a.join();
  b.join();
  // Taking the frame empties the slot, so the other reader waits out its 3 s with nothing.
  EXPECT_EQ(got, 1);
}

TEST(PreviewShared, AnErrorWakesReadersButTheyWaitOutTheirTimeWithoutAFrame) {
  PreviewShared shared;
  std::thread engine([&] {
    std::this_thread::sleep_for(20ms);
    shared.report_preview_error("Kamera liefert keine Bilder mehr");
  });
  const auto start = std::chrono::steady_clock::now();
  const TakenPreview taken = shared.wait_for_frame(0, system_clock(), 200ms);
  engine.join();
  EXPECT_FALSE(taken.frame);
  // The elapsed time shows the error did not end the wait early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(shared.preview_error.get(), "Kamera liefert keine Bilder mehr");
}

TEST(PreviewShared, OnlyCameraNotesAreClearedByPrefix) {
  GuardedText note;
  note.set("KI-Modell nicht geladen: x");
  // Clearing by prefix leaves any note that does not start with "Kamera: ".
  note.clear_if_starts_with("Kamera: ");
  EXPECT_EQ(note.get(), "KI-Modell nicht geladen: x");
  note.set("Kamera: B statt A");
  note.clear_if_starts_with("Kamera: ");
  EXPECT_EQ(note.get(), std::nullopt);
}

TEST(PreviewState, EngineRequestSenderIsEmptyUntilPut) {
  PreviewState state;
  // No sender exists until put_engine_requests has been called.
  EXPECT_FALSE(state.engine_requests_sender());
  auto [tx, rx] = make_channel<CameraInfoRequest>();
  state.put_engine_requests(tx);
  auto copy = state.engine_requests_sender();
  ASSERT_TRUE(copy);
  auto [reply_tx, reply_rx] = make_channel<CameraFormatList>();
  ASSERT_TRUE(copy->send(CameraInfoRequest{"cam", reply_tx}));
  EXPECT_EQ(rx.try_recv()->camera_id, "cam");
}

}  // namespace
}  // namespace quorrel
