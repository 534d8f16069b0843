/*
 * Passes the newest frame from a producer to a reader through one slot under frame_mutex. Each
 * store bumps a sequence number and replaces any frame not yet taken. A reader waits until the
 * number passes the one it gives and a frame is there, or until its time limit runs out.
 */
#include "quorrel/engine/preview_state.hpp"

namespace quorrel {

// The result holds the old frame only when it was still unread; otherwise it is empty.
std::optional<Frame> PreviewShared::store_frame(Frame frame) {
  std::optional<Frame> dropped;
  std::lock_guard lock(frame_mutex);
  ++frame_slot.seq;
  dropped.swap(frame_slot.frame);
  frame_slot.frame = std::move(frame);
  // Notified while the lock is held, so a reader that is about to wait cannot miss it.
  frame_ready.notify_all();
  return dropped;
}

TakenPreview PreviewShared::wait_for_frame(uint64_t after, Clock& clock, Clock::Duration limit) {
  std::unique_lock lock(frame_mutex);
  const auto ready = [&] { return frame_slot.seq > after && frame_slot.frame.has_value(); };
  // The deadline is fixed before the loop, so each wakeup waits only for the time left instead of
  // the whole limit again.
  const Clock::Instant deadline = clock.now() + limit;
  while (!ready()) {
    const Clock::Duration left = deadline - clock.now();
    if (left <= Clock::Duration::zero()) break;
    clock.wait_for(frame_ready, lock, left, ready);
  }
  TakenPreview taken;
  // The current number comes back even on timeout; only when ready is the frame moved out and the
  // slot left empty.
  taken.seq = frame_slot.seq;
  if (ready()) {
    taken.frame = std::move(frame_slot.frame);
    frame_slot.frame.reset();
  }
  return taken;
}

void PreviewShared::clear_frame() {
  std::lock_guard lock(frame_mutex);
  frame_slot.frame.reset();
}

void PreviewShared::report_preview_error(std::string text) {
  preview_error.set(std::move(text));
  frame_ready.notify_all();
}

void PreviewState::put_engine_requests(Sender<CameraInfoRequest> sender) {
  std::lock_guard lock(engine_requests_mutex_);
  engine_requests_ = std::move(sender);
}

std::optional<Sender<CameraInfoRequest>> PreviewState::engine_requests_sender() const {
  std::lock_guard lock(engine_requests_mutex_);
  return engine_requests_;
}

}  // namespace quorrel
