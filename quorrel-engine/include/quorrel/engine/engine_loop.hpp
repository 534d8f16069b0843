#pragma once
// The engine's main loop: it creates the virtual camera, watches whether a program uses
// it, decides from that, the preview and a pending debug dump whether the physical camera
// is wanted, opens, keeps, reopens or releases the camera with its capture thread, waits
// for each camera frame and switches to a faster camera format when the camera does not
// keep its rate. What happens to a frame afterwards (models, matte, outputs) is the
// frame work's. One pass handles at most one frame and takes every decision again.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorrel/capture/camera_format.hpp"
#include "quorrel/capture/camera_open.hpp"
#include "quorrel/capture/media_platform.hpp"
#include "quorrel/core/channel.hpp"
#include "quorrel/core/clock.hpp"
#include "quorrel/core/frame.hpp"
#include "quorrel/engine/capture_thread.hpp"
#include "quorrel/engine/engine_host.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/engine/quality_control.hpp"
#include "quorrel/engine/virtual_camera.hpp"
#include "quorrel/settings/app_state.hpp"

namespace quorrel {

// The parts of PreviewState the engine thread holds for its whole life.
struct EnginePreview {
  SharedFlag preview_active;
  SharedFlag reopen_camera;
  SharedFlag camera_running;
  SharedFlag vcam_in_use;
  std::shared_ptr<PreviewShared> shared;

  static EnginePreview of(const PreviewState& state);
};

// The receiving end of the camera-information requests, behind the supervisor's mutex;
// each run of the loop holds the mutex for the whole run.
struct EngineRequests {
  explicit EngineRequests(Receiver<CameraInfoRequest> receiver) : receiver(std::move(receiver)) {}
  std::mutex mutex;
  Receiver<CameraInfoRequest> receiver;
};

// One camera frame with what the pass decided for it.
struct PassFrame {
  Frame frame;
  Clock::Instant wait_start;   // the frame wait began (start of the "Kamera" stage)
  Clock::Instant arrived;      // the frame was taken: the time of this frame's work starts here
  bool in_use = false;         // a program has used the virtual camera for at least 1.5 s
  bool preview_active = false;
  bool send_to_vcam = false;   // output 1280×720 and send it; else 640×360
  AppState snapshot;           // the settings of this pass
};

class EngineRun;

// What a run does with its frames: loads the models at the first camera open of the run
// and turns each camera frame into the outputs. One object per run.
class FrameWork {
 public:
  virtual ~FrameWork() = default;
  virtual void load(EngineRun& run) = 0;
  virtual void process(EngineRun& run, PassFrame& frame) = 0;
};

// The seams of the engine: the media platform it lists and opens cameras on, and its
// frame work. Defaults: the platform of the build and the engine's frame pipeline.
struct EngineSeams {
  std::shared_ptr<media::MediaPlatform> platform;
  std::function<std::unique_ptr<FrameWork>()> frame_work;
};

// The frame work of this build.
std::unique_ptr<FrameWork> default_frame_work();

// One run of the engine loop and its state; lost when the run ends.
class EngineRun {
 public:
  static constexpr Clock::Duration kConnectedAfter = std::chrono::milliseconds(1500);
  static constexpr Clock::Duration kFrameWait = std::chrono::milliseconds(1500);
  static constexpr Clock::Duration kIdleSleep = std::chrono::milliseconds(150);
  static constexpr Clock::Duration kOpenRetry = std::chrono::seconds(2);
  static constexpr Clock::Duration kFrameErrorSleep = std::chrono::milliseconds(500);

  // `requests` must stay locked by the caller for the whole run.
  EngineRun(std::shared_ptr<EngineHost> host, const EnginePreview& preview, Receiver<CameraInfoRequest>& requests,
            const EngineSeams& seams = {});
  ~EngineRun();
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  // The start of the run: priority, start line, virtual camera, matte quality.
  void start();
  // One pass of the loop.
  void pass();

  EngineHost& host() { return *host_; }
  const EnginePreview& preview() const { return preview_; }
  VirtualCamera* vcam() { return vcam_ ? &*vcam_ : nullptr; }
  QualityControl& quality() { return *quality_; }
  Clock::Duration frame_budget() const { return frame_budget_; }
  CaptureThread* capture() { return capture_ ? &*capture_ : nullptr; }
  const std::string& package_version() const { return version_; }
  // The camera's modes, current mode and name as the last open reported them.
  const std::vector<CaptureMode>& camera_modes() const { return open_modes_; }
  const std::optional<CaptureMode>& camera_mode() const { return open_current_; }
  const std::string& camera_name() const { return open_name_; }
  uint32_t short_accesses() const { return short_accesses_; }

 private:
  Clock& clock() { return host_->clock(); }
  bool vcam_used(Clock::Instant now);
  void forward_requests();
  void release_camera();
  void probe_saved_camera(const std::optional<std::string>& wanted_id,
                          const std::optional<CameraFormatChoice>& wanted_format, Clock::Instant now);
  bool open(const std::optional<std::string>& wanted_id, const std::optional<CameraFormatChoice>& wanted_format);
  void opened(CameraCapture camera, const std::optional<std::string>& wanted_id,
              const std::optional<CameraFormatChoice>& wanted_format);
  void check_format();

  std::shared_ptr<EngineHost> host_;
  EnginePreview preview_;
  Receiver<CameraInfoRequest>& requests_;
  std::shared_ptr<media::MediaPlatform> platform_;
  std::unique_ptr<FrameWork> work_;
  bool work_loaded_ = false;

  std::string version_;
  std::optional<VirtualCamera> vcam_;
  std::optional<QualityControl> quality_;
  std::optional<Clock::Instant> connected_since_;
  uint32_t short_accesses_ = 0;
  std::optional<Clock::Instant> last_wanted_;
  std::optional<Clock::Instant> last_in_use_;

  std::optional<CaptureThread> capture_;
  bool format_checked_ = false;
  bool opened_once_ = false;
  std::optional<std::string> opened_id_;
  std::optional<CameraFormatChoice> opened_format_;
  std::string opened_camera_;  // the id of the camera actually opened
  std::vector<CaptureMode> open_modes_;
  std::optional<CaptureMode> open_current_;
  std::string open_name_;
  std::optional<std::string> fallback_id_;
  Clock::Instant fallback_probed_{};
  std::optional<CaptureMode> last_switch_;
  Clock::Duration frame_budget_ = std::chrono::milliseconds(30);
  ReadOptions read_mode_;
};

// The engine's loop for one run; never returns (a failure unwinds it). Locks `requests`
// for the whole run, even when a failed earlier run left it locked no more.
[[noreturn]] void engine_loop(std::shared_ptr<EngineHost> host, const EnginePreview& preview,
                              EngineRequests& requests, const EngineSeams& seams = {});

// "Ok(())" or "Err(\"text\")": how the start line shows the inference provider's state.
std::string gpu_status_text();

}  // namespace quorrel
