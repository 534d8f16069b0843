#pragma once
// The one state shared by the engine thread and the shell's commands: four flags through
// which the commands steer the engine, the slot holding the newest preview frame, three
// texts through which the engine reports trouble, and the sending end of the channel
// that carries camera-information requests to the engine.
//
// Every mutex here is held only for a test, a copy, a move or a swap, never across other
// work, and no code holds two of them at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorrel/core/channel.hpp"
#include "quorrel/core/clock.hpp"
#include "quorrel/core/frame.hpp"
#include "quorrel/settings/records.hpp"

namespace quorrel {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// One request for the formats of the open camera. Whoever answers sends exactly one list;
// dropping the request unanswered closes the reply channel, so the asker stops waiting.
// `camera_id` names the camera the asker means: the engine passes the request only to the
// capture thread of that camera, so formats are never shown under another camera's name.
struct CameraInfoRequest {
  std::optional<std::string> camera_id;
  Sender<CameraFormatList> reply;
};

// The newest preview frame nobody has taken yet, and how many frames were stored so far.
struct PreviewFrame {
  std::optional<Frame> frame;
  uint64_t seq = 0;
};

// An optional text behind its own mutex.
class GuardedText {
 public:
  void set(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Clears the text only when it begins with `prefix`.
  void clear_if_starts_with(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    if (text_ && text_->starts_with(prefix)) text_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// What a reader of the frame slot came away with.
struct TakenPreview {
  std::optional<Frame> frame;  // present when a frame newer than the caller's number came
  uint64_t seq = 0;            // the slot's number when the wait ended
};

struct PreviewShared {
  std::mutex frame_mutex;
  PreviewFrame frame_slot;             // guarded by frame_mutex
  std::condition_variable frame_ready;  // paired with frame_mutex, always notified to all
  GuardedText preview_error;
  GuardedText engine_note;
  GuardedText vcam_error;

  // The engine: numbers and stores one output frame, dropping an untaken older one, which
  // it answers (outside the lock, for the caller to reuse or free).
  std::optional<Frame> store_frame(Frame frame);

  // A command: waits up to `limit` (counted from the call) for a frame numbered above
  // `after`, takes it out of the slot when it comes, and answers the slot's number.
  TakenPreview wait_for_frame(uint64_t after, Clock& clock,
                              Clock::Duration limit = std::chrono::milliseconds(500));

  // start_preview: drops a waiting frame; the number stays and nobody is woken.
  void clear_frame();

  // The engine: sets the preview error and wakes every waiting reader.
  void report_preview_error(std::string text);
};

struct PreviewState {
  SharedFlag preview_active = std::make_shared<std::atomic<bool>>(false);
  SharedFlag reopen_camera = std::make_shared<std::atomic<bool>>(false);
  SharedFlag camera_running = std::make_shared<std::atomic<bool>>(false);
  SharedFlag vcam_in_use = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PreviewShared> shared = std::make_shared<PreviewShared>();

  // Replaces the sending end of the engine-request channel (start of the engine thread).
  void put_engine_requests(Sender<CameraInfoRequest> sender);
  // A second sending end of that channel, when the engine thread has started.
  std::optional<Sender<CameraInfoRequest>> engine_requests_sender() const;

 private:
  mutable std::mutex engine_requests_mutex_;
  std::optional<Sender<CameraInfoRequest>> engine_requests_;
};

}  // namespace quorrel
