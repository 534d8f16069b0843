#pragma once
// The capture thread "quorrel-capture": reads the open camera's frames one after another
// and keeps only the newest in a one-frame slot, so the engine never waits for the camera
// in the middle of its own work. It also answers camera-information requests between
// reads and counts its reads.
//
// The engine and the thread share the records below through shared ownership: a thread
// the engine had to let go (a read that never returned) still finds them alive, and it
// owns its camera, which it releases when that read finally returns.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quorrel/capture/camera_open.hpp"
#include "quorrel/capture/frame_read.hpp"
#include "quorrel/core/channel.hpp"
#include "quorrel/core/clock.hpp"
#include "quorrel/core/frame.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/engine/preview_state.hpp"

namespace quorrel {

struct CaptureStats {
  Clock::Duration read_time{0};  // time spent in reads
  uint32_t reads = 0;
  Clock::Instant since{};        // set by the engine only
};

// At most one frame: the newest the engine has not taken yet. Waiters are always woken all.
struct FrameSlot {
  std::mutex mutex;
  std::optional<Frame> frame;  // guarded by mutex
  std::condition_variable ready;
};

// What the engine and the thread share. Each mutex guards only its own record; the thread
// never holds two at once nor one during a read. The engine may lock read_error while it
// holds the slot, never the other way round.
struct CaptureShared {
  std::atomic<bool> stop{false};

  mutable std::mutex read_mode_mutex;
  ReadOptions read_mode;  // guarded by read_mode_mutex

  mutable std::mutex stats_mutex;
  CaptureStats stats;  // guarded by stats_mutex

  std::atomic<uint32_t> frames_read{0};  // completed reads, failed ones included; never reset

  FrameSlot slot;
  GuardedText read_error;  // the failure that ended the thread

  // Set once the thread has released its camera and is about to end.
  std::mutex end_mutex;
  std::condition_variable end_cv;
  bool ended = false;  // guarded by end_mutex
};

// Owned by the thread.
struct CaptureWorker {
  Receiver<CameraInfoRequest> info_requests;
  CameraCapture capture;
  std::shared_ptr<CaptureShared> shared;
};

// The thread's loop after its start-up: answers waiting requests, reads one frame, stores
// it (or the read's error, which ends the loop), until `stop` is seen after a stored frame.
void capture_worker(CaptureWorker& worker);

// The engine's side, held while the camera is open. Move-only; dropping it stops the thread.
class CaptureThread {
 public:
  // How long stopping waits for a thread stuck in a read before letting it go.
  static constexpr Clock::Duration kStopWait = std::chrono::seconds(2);

  // Moves the camera into a new thread "quorrel-capture"; `on_start` runs first on it
  // (the thread priority). Timed waits of this object use `clock`, which must outlive it.
  // A thread that cannot be created throws std::runtime_error("capture thread").
  static CaptureThread start(CameraCapture capture, Clock& clock, std::function<void()> on_start = {});

  CaptureThread(CaptureThread&& other) noexcept = default;
  CaptureThread& operator=(CaptureThread&& other) noexcept;
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;
  ~CaptureThread();

  // Sets `stop` and waits for the thread to end, at most `limit` on the clock (the wait ends
  // at once when the thread does; a ManualClock's limit passes only when the clock is
  // moved). Answers true when the thread ended and was joined; false when it was let go
  // still inside a read: it then ends on its own when the read returns, releasing its
  // camera. Idempotent.
  bool stop(Clock::Duration limit = kStopWait);

  // The newest frame, taken out of the slot; waits for it at most `limit` on the clock.
  // Errors: a copy of the read error the thread stored (it stays stored), or "Kamera
  // liefert keine Bilder mehr" when the limit passed without a frame.
  Result<Frame> wait_for_frame(Clock::Duration limit);

  void set_read_mode(const ReadOptions& mode);
  ReadOptions read_mode() const;

  // Passes a request on to the thread when it asks about this thread's camera (or about
  // no camera in particular). False, and the request dropped (which closes its reply), when
  // it names another camera or the thread has ended: formats are never answered under
  // another camera's name.
  bool forward(CameraInfoRequest request);

  // The id of the camera this thread reads.
  const std::string& camera_id() const { return camera_id_; }

  uint32_t frames_read() const;
  CaptureStats stats() const;
  void reset_stats(Clock::Instant since);

  // The instant taken right after the thread was spawned.
  Clock::Instant started() const { return started_; }

  // The shared records (slot, read error, ...), for callers that wait their own way.
  CaptureShared& shared() const { return *shared_; }
  // A joint hold on them, which stays valid after this object let the thread go.
  std::shared_ptr<CaptureShared> shared_records() const { return shared_; }

 private:
  CaptureThread(std::shared_ptr<CaptureShared> shared, Sender<CameraInfoRequest> requests, std::thread thread,
                Clock& clock, Clock::Instant started, std::string camera_id)
      : shared_(std::move(shared)),
        requests_(std::move(requests)),
        thread_(std::move(thread)),
        clock_(&clock),
        started_(started),
        camera_id_(std::move(camera_id)) {}

  std::shared_ptr<CaptureShared> shared_;
  std::optional<Sender<CameraInfoRequest>> requests_;
  std::thread thread_;
  Clock* clock_;
  Clock::Instant started_;
  std::string camera_id_;
};

}  // namespace quorrel
