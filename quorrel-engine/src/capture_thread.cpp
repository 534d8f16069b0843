/*
 * Runs a camera on its own thread, which reads frames in a loop and leaves only the newest in a
 * shared slot for wait_for_frame to take. The thread and its CaptureThread share one CaptureShared
 * holding the read mode, statistics, stop flag, read error and end flag. Camera-info requests
 * arrive over a channel and are answered between reads, on the capture thread. stop, also run by
 * the destructor and move assignment, sets the flag, waits up to a limit for the end flag, then
 * joins or detaches.
 */
#include "quorrel/engine/capture_thread.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "quorrel/core/thread.hpp"
#include "quorrel/engine/camera_info.hpp"
#include "quorrel/engine/clock_wait.hpp"

namespace quorrel {
namespace {

// Marks the thread's end on every way out, after the worker (and its camera) is gone.
class EndSignal {
 public:
  explicit EndSignal(std::shared_ptr<CaptureShared> shared) : shared_(std::move(shared)) {}
  EndSignal(const EndSignal&) = delete;
  EndSignal& operator=(const EndSignal&) = delete;
  ~EndSignal() {
    {
      std::lock_guard lock(shared_->end_mutex);
      shared_->ended = true;
    }
    shared_->end_cv.notify_all();
  }

 private:
  std::shared_ptr<CaptureShared> shared_;
};

}  // namespace

void capture_worker(CaptureWorker& worker) {
  CaptureShared& shared = *worker.shared;
  // A stop requested before the thread got going skips even the first read.
  if (shared.stop.load(std::memory_order_relaxed)) return;
  for (;;) {
    // A closed request channel simply has nothing to take.
    while (auto request = worker.info_requests.try_recv()) answer_camera_info(worker.capture, std::move(request->reply));

    // The mode is copied under its lock once per read, so set_read_mode takes effect from the next
    // frame on.
    ReadOptions mode;
    {
      std::lock_guard lock(shared.read_mode_mutex);
      mode = shared.read_mode;
    }
    const auto begin = std::chrono::steady_clock::now();
    CameraResult<Frame> frame =
        mode.scale ? read_frame_scaled(worker.capture, mode.width, mode.height) : read_frame_full(worker.capture);
    const auto spent = std::chrono::steady_clock::now() - begin;
    {
      std::lock_guard lock(shared.stats_mutex);
      shared.stats.reads += 1;
      shared.stats.read_time += std::chrono::duration_cast<Clock::Duration>(spent);
    }
    shared.frames_read.fetch_add(1, std::memory_order_relaxed);

    // A failed read ends the thread: no more frames come, and waiters get the stored error once
    // the slot is empty.
    if (!frame) {
      shared.read_error.set(frame.error().text());
      // Not under the slot's lock: a waiter that misses this finds the error at its next look.
      shared.slot.ready.notify_all();
      return;
    }
    {
      std::lock_guard lock(shared.slot.mutex);
      // A frame nobody has taken yet is overwritten, so the slot holds only the newest.
      shared.slot.frame = std::move(*frame);
    }
    shared.slot.ready.notify_all();
    // The stop flag is checked only between reads, so a read that blocks keeps the thread running
    // past stop's limit.
    if (shared.stop.load(std::memory_order_relaxed)) return;
  }
}

CaptureThread CaptureThread::start(CameraCapture capture, Clock& clock, std::function<void()> on_start) {
  std::string camera_id = capture.id;
  auto shared = std::make_shared<CaptureShared>();
  shared->stats.since = clock.now();
  auto [requests, request_receiver] = make_channel<CameraInfoRequest>();
  auto worker = std::make_shared<CaptureWorker>(
      CaptureWorker{std::move(request_receiver), std::move(capture), shared});

  std::thread thread;
  try {
    // on_start runs on the new thread, and start returns without waiting for it.
    thread = spawn_named("quorrel-capture", [worker = std::move(worker), on_start = std::move(on_start)]() mutable {
      EndSignal end(worker->shared);
      std::shared_ptr<CaptureWorker> own = std::move(worker);
      if (on_start) on_start();
      capture_worker(*own);
      // `own` goes first: the camera is released before the end is signalled.
    });
  } catch (const std::system_error&) {
    throw std::runtime_error("capture thread");
  }
  return CaptureThread(std::move(shared), std::move(requests), std::move(thread), clock, clock.now(),
                       std::move(camera_id));
}

CaptureThread& CaptureThread::operator=(CaptureThread&& other) noexcept {
  if (this != &other) {
    // The running thread is stopped before the other's state is taken over, so at most one capture
    // thread is owned.
    stop();
    shared_ = std::move(other.shared_);
    requests_ = std::move(other.requests_);
    thread_ = std::move(other.thread_);
    clock_ = other.clock_;
    started_ = other.started_;
    camera_id_ = std::move(other.camera_id_);
  }
  return *this;
}

CaptureThread::~CaptureThread() { stop(); }

// Returns whether the thread ended within the limit; a thread still busy is detached and keeps the
// shared state alive through its own pointer.
bool CaptureThread::stop(Clock::Duration limit) {
  if (!shared_) return true;
  shared_->stop.store(true, std::memory_order_relaxed);
  bool ended = true;
  if (thread_.joinable()) {
    {
      std::unique_lock lock(shared_->end_mutex);
      const Clock::Instant deadline = clock_->now() + limit;
      ended = wait_until(*clock_, deadline, shared_->end_cv, lock, [&] { return shared_->ended; });
    }
    if (ended) thread_.join();
    else thread_.detach();
  }
  // From here on forward returns false, and a second stop returns true at once.
  requests_.reset();
  shared_.reset();
  return ended;
}

Result<Frame> CaptureThread::wait_for_frame(Clock::Duration limit) {
  FrameSlot& slot = shared_->slot;
  std::unique_lock lock(slot.mutex);
  const Clock::Instant deadline = clock_->now() + limit;
  std::optional<std::string> error;
  const auto settled = [&] {
    // A waiting frame wins over a read error, so the last good frame is still handed out after the
    // camera failed.
    if (slot.frame) return true;
    error = shared_->read_error.get();  // slot before read_error: the one lock order
    return error.has_value();
  };
  if (!wait_until(*clock_, deadline, slot.ready, lock, settled)) return fail("Kamera liefert keine Bilder mehr");
  if (!slot.frame) return fail(std::move(*error));
  Result<Frame> taken(std::in_place, std::move(*slot.frame));
  // Emptied so that each frame is returned at most once.
  slot.frame.reset();
  return taken;
}

void CaptureThread::set_read_mode(const ReadOptions& mode) {
  std::lock_guard lock(shared_->read_mode_mutex);
  shared_->read_mode = mode;
}

ReadOptions CaptureThread::read_mode() const {
  std::lock_guard lock(shared_->read_mode_mutex);
  return shared_->read_mode;
}

bool CaptureThread::forward(CameraInfoRequest request) {
  if (!requests_) return false;
  // A request without a camera id is taken by any thread.
  if (request.camera_id && *request.camera_id != camera_id_) return false;
  return requests_->send(std::move(request));
}

uint32_t CaptureThread::frames_read() const { return shared_->frames_read.load(std::memory_order_relaxed); }

CaptureStats CaptureThread::stats() const {
  std::lock_guard lock(shared_->stats_mutex);
  return shared_->stats;
}

void CaptureThread::reset_stats(Clock::Instant since) {
  std::lock_guard lock(shared_->stats_mutex);
  shared_->stats = CaptureStats{.read_time = Clock::Duration{0}, .reads = 0, .since = since};
}

}  // namespace quorrel
