/*
 * Runs the camera engine: one EngineRun is started once and then pass is called forever. Each pass
 * decides from virtual-camera use, the preview and dump requests whether the camera is wanted. A
 * wanted camera is kept, opened, or reopened when the saved id or format changed. The pass then
 * waits for one frame from the capture thread's slot and gives it, with a settings snapshot, to
 * the FrameWork, which by default is PipelineWork running the model pipeline. Alongside this,
 * probe_saved_camera switches back from a substitute camera, and check_format saves a better
 * format when the camera delivers too few frames.
 */
#include "quorrel/engine/engine_loop.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "quorrel/capture/camera_list.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/session.hpp"
#include "quorrel/engine/frame_pipeline.hpp"
#include "quorrel/engine/model_loading.hpp"
#include "quorrel/engine/own_camera_filter.hpp"
#include "quorrel/settings/log.hpp"
#include "quorrel/settings/records.hpp"

namespace quorrel {

namespace {

using namespace std::chrono_literals;

// Grace period for both the open camera and the frames sent to the virtual camera, compared in
// whole seconds from the last want or use.
constexpr Clock::Duration kReleaseAfter = 10s;
// Minimum gap between checks for whether the saved camera is listed again while a substitute runs.
constexpr Clock::Duration kSavedCameraCheck = 5s;
// Capture time before the frame rate is measured, so slow start-up frames do not count against the
// camera.
constexpr Clock::Duration kFormatCheckAfter = 6s;
constexpr const char* kNoFrames = "Kamera liefert keine Bilder mehr";
// Prefix of the engine note that this loop owns; opened clears only notes that start with it.
constexpr const char* kCameraNotePrefix = "Kamera: ";

int64_t whole_seconds(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }
int64_t whole_millis(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Thins logging to counts 1, 2, 4, 8 and so on. Example: n = 6 gives 6 & 5 = 4, which is false.
bool power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Rounds to a whole number for log text, e.g. 29.97 becomes "30".
std::string rate_text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

// Two empty choices are equal, an empty and a set one differ, and fps is compared exactly.
bool same_format(const std::optional<CameraFormatChoice>& a, const std::optional<CameraFormatChoice>& b) {
  if (!a || !b) return !a && !b;
  return a->width == b->width && a->height == b->height && a->fps == b->fps;
}

std::optional<CameraFormatChoice> as_choice(const std::optional<CaptureMode>& mode) {
  if (!mode) return std::nullopt;
  return CameraFormatChoice{mode->width, mode->height, mode->fps};
}

// A mode with more frames a second at the same size; for a camera taller than 1080 also
// the fastest mode of height 720 to 1080 that is at least as fast.
std::optional<CaptureMode> better_mode(const std::vector<CaptureMode>& modes, const CaptureMode& current) {
  std::optional<CaptureMode> faster;
  for (const CaptureMode& m : modes) {
    if (m.width != current.width || m.height != current.height || !(m.fps > current.fps)) continue;
    // Among faster modes of the same size, the fastest wins, and on equal fps the later mode in
    // the list wins. Example: at 1920×1080@15, with 24 and 30 fps offered at that size, 30 is
    // picked.
    if (!faster || !(m.fps < faster->fps)) faster = m;
  }
  // At 1080 lines or fewer, no smaller mode is considered, even when no faster one exists.
  if (faster || current.height <= 1080) return faster;
  std::optional<CaptureMode> smaller;
  for (const CaptureMode& m : modes) {
    if (m.height < 720 || m.height > 1080 || m.fps < current.fps) continue;
    const uint64_t area = uint64_t{m.width} * m.height;
    // The highest fps wins, ties go to the larger area, and equal areas go to the later mode.
    // Example: from 3840×2160@15, the candidates 1280×720@30 and 1920×1080@30 give 1920×1080@30.
    if (!smaller || m.fps > smaller->fps ||
        (m.fps == smaller->fps && area >= uint64_t{smaller->width} * smaller->height))
      smaller = m;
  }
  return smaller;
}

// Escapes quotes, backslashes and control characters, e.g. a"b becomes "a\"b".
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// The models and the per-frame pipeline of this build.
class PipelineWork final : public FrameWork {
 public:
  // Called from opened on the first successful open only, with the HD permission current at that
  // moment.
  void load(EngineRun& run) override {
    state_.emplace(load_models(run.host(), *run.preview().shared, run.quality().hd_allowed()));
  }

  void process(EngineRun& run, PassFrame& pass) override {
    // Until the models are loaded, each frame is dropped.
    if (!state_) return;
    EngineHost& host = run.host();
    QualityControl& quality = run.quality();
    PipelineLinks links{host, *run.preview().shared, {}, {}, run.vcam(), run.capture()};
    // The lambdas hold quality and host by reference; they are used only during this call, while
    // run outlives it.
    links.quality.frame_hd = [&quality](bool send_to_vcam, Clock::Instant now) {
      return quality.frame_quality(send_to_vcam, now) == MatteQuality::Hd;
    };
    links.quality.account = [&quality, &host](Clock::Duration frame_time, Clock::Duration budget, bool send_to_vcam,
                                              bool classic_matte, Clock::Instant now) {
      return quality.account(frame_time, budget, send_to_vcam, classic_matte, now, host);
    };
    links.take_dump_request = [&host] { return host.take_dump_request(); };

    FramePass frame;
    frame.frame = std::move(pass.frame);
    // Time from before the slot wait until after the format check, when pass stamps the frame as
    // arrived.
    frame.frame_wait = pass.arrived - pass.wait_start;
    frame.send_to_vcam = pass.send_to_vcam;
    frame.in_use = pass.in_use;
    frame.preview_active = pass.preview_active;
    frame.frame_budget = run.frame_budget();
    (void)run_frame_pipeline(*state_, loop_, links, pass.snapshot, std::move(frame));
  }

 private:
  // Empty until load runs; process uses that to skip frames.
  std::optional<EngineState> state_;
  // Kept from one frame to the next across calls to run_frame_pipeline.
  PipelineLoopState loop_;
};

}  // namespace

std::unique_ptr<FrameWork> default_frame_work() { return std::make_unique<PipelineWork>(); }

EnginePreview EnginePreview::of(const PreviewState& state) {
  return EnginePreview{state.preview_active, state.reopen_camera, state.camera_running, state.vcam_in_use,
                       state.shared};
}

// Formats the GPU check as Ok(()) or Err("text") for the start log line.
std::string gpu_status_text() {
  const auto status = gpu_status();
  return status ? std::string("Ok(())") : "Err(" + debug_quoted(status.error()) + ")";
}

// A platform or frame-work seam, when given, replaces the current media platform or the default
// PipelineWork. The platform is then passed through without_own_camera.
EngineRun::EngineRun(std::shared_ptr<EngineHost> host, const EnginePreview& preview,
                     Receiver<CameraInfoRequest>& requests, const EngineSeams& seams)
    : host_(std::move(host)),
      preview_(preview),
      requests_(requests),
      platform_(without_own_camera(seams.platform ? seams.platform : media::current_media_platform())),
      work_(seams.frame_work ? seams.frame_work() : default_frame_work()) {}

// The capture thread goes before the frame work and the virtual camera.
EngineRun::~EngineRun() { capture_.reset(); }

// Must run before the first pass, because pass and PipelineWork use the quality control and
// virtual camera created here.
void EngineRun::start() {
  host_->boost_thread_priority();
  log_line("Engine läuft, GPU: " + gpu_status_text());

  auto camera = VirtualCamera::create(vcam_library_path(*host_));
  if (camera) {
    vcam_.emplace(std::move(*camera));
    log_line("Virtuelle Kamera bereit");
  } else {
    log_line("Virtuelle Kamera FEHLER: " + camera.error());
    // A failed virtual camera does not stop the engine: the preview still works, and vcam_used
    // stays false.
    preview_.shared->vcam_error.set(camera.error());
  }

  version_ = host_->package_version();
  std::optional<std::string> hd_failed;
  {
    SharedSettings& settings = host_->settings();
    std::lock_guard lock(settings.mutex);
    hd_failed = settings.state.matteHdFailed;
  }
  // The HD-failed value is copied under the settings lock, and quality control is built after the
  // lock is released.
  quality_.emplace(hd_failed, version_, clock().now());
  short_accesses_ = 0;
  // Starting budget, used until an opened camera sets one from its format.
  frame_budget_ = 30ms;
}

// A connection counts as use only once it has lasted kConnectedAfter; the first sighting only
// starts the timer. A shorter connection that ends is counted and logged at the 1st, 2nd, 4th and
// later powers of two, so repeated short probes do not flood the log.
bool EngineRun::vcam_used(Clock::Instant now) {
  if (!vcam_) return false;
  if (vcam_->is_connected()) {
    if (!connected_since_) {
      connected_since_ = now;
      return false;
    }
    return now - *connected_since_ >= kConnectedAfter;
  }
  if (connected_since_) {
    const Clock::Duration d = now - *connected_since_;
    if (d < kConnectedAfter) {
      short_accesses_ += 1;
      if (power_of_two(short_accesses_))
        log_line("Kurzer Zugriff auf Quorrel ignoriert (#" + std::to_string(short_accesses_) + ", " +
                 std::to_string(whole_millis(d)) + " ms)");
    }
    connected_since_.reset();
  }
  return false;
}

void EngineRun::forward_requests() {
  while (auto request = requests_.try_recv()) {
    // A request about another camera than the one the engine opened for the settings is
    // dropped: its asker must not see this camera's formats under that name.
    if (request->camera_id != opened_id_) continue;
    (void)capture_->forward(std::move(*request));
  }
}

void EngineRun::release_camera() {
  capture_.reset();
  format_checked_ = false;
}

void EngineRun::pass() {
  const Clock::Instant now = clock().now();

  const bool in_use = vcam_used(now);
  // Published every pass so other threads can see whether a client uses the virtual camera.
  preview_.vcam_in_use->store(in_use);
  const bool preview_active = preview_.preview_active->load();
  // These timestamps drive the grace periods below.
  if (in_use || preview_active) last_wanted_ = now;
  if (in_use) last_in_use_ = now;

  const bool dump = host_->dump_pending();
  // A pending dump also keeps the camera open and selects the 1280×720 output size. Example: last
  // wanted 9.8 s ago gives 9 < 10, so the camera is still wanted; at 10.0 s it is released.
  const bool wanted = in_use || preview_active || dump ||
                      (last_wanted_ && whole_seconds(now - *last_wanted_) < whole_seconds(kReleaseAfter));
  const bool send_to_vcam =
      in_use || dump || (last_in_use_ && whole_seconds(now - *last_in_use_) < whole_seconds(kReleaseAfter));

  // Requests are read only while a capture exists; otherwise they stay queued in the receiver.
  if (capture_) forward_requests();

  if (!wanted) {
    if (capture_) {
      release_camera();
      preview_.camera_running->store(false);
      log_line("Kamera freigegeben (kein Nutzer mehr)");
    }
    // An idle pass sleeps so that the endless loop does not spin.
    clock().sleep_for(kIdleSleep);
    return;
  }

  PassFrame pass;
  // One settings copy per pass, so the whole frame sees consistent settings even if they change
  // meanwhile.
  pass.snapshot = host_->settings().clone();
  pass.in_use = in_use;
  pass.preview_active = preview_active;
  pass.send_to_vcam = send_to_vcam;
  const std::optional<std::string> wanted_id = pass.snapshot.cameraId;
  const std::optional<CameraFormatChoice> wanted_format = pass.snapshot.cameraFormat;

  // camera_running stays set while the camera is closed and opened again within this pass,
  // so the camera-information command does not open the same camera at the same moment;
  // it is cleared when the pass ends without an open camera.
  const bool reopen = preview_.reopen_camera->exchange(false);
  // The camera is kept only when no reopen was asked and both the id and format match the last
  // open. opened_once_ stops a run that never opened from matching two empty values.
  const bool keep = !reopen && opened_once_ && wanted_id == opened_id_ && same_format(wanted_format, opened_format_);
  if (!keep) release_camera();

  // Runs before a fresh open is tried, so a switch back to the saved camera takes priority.
  probe_saved_camera(wanted_id, wanted_format, now);

  if (!capture_ && !open(wanted_id, wanted_format)) {
    preview_.camera_running->store(false);
    // The next pass tries to open the camera again.
    clock().sleep_for(kOpenRetry);
    return;
  }

  const Clock::Instant wait_start = clock().now();
  // Frames are 1280×720 while they go to the virtual camera, and 640×360 for the preview alone.
  const uint32_t out_w = send_to_vcam ? 1280 : 640;
  const uint32_t out_h = send_to_vcam ? 720 : 360;
  const Rotation rotation = pass.snapshot.orientation.rotation;
  // Scaling in the capture thread is requested only for unrotated or upside-down pictures. For 90
  // and 270 degrees, scaling is turned off and the earlier size fields are left as they are.
  if (rotation == Rotation::Deg0 || rotation == Rotation::Deg180) {
    read_mode_ = ReadOptions{true, out_w, out_h};
  } else {
    read_mode_.scale = false;
  }
  capture_->set_read_mode(read_mode_);

  std::optional<Frame> frame;
  std::optional<std::string> error;
  {
    FrameSlot& slot = capture_->shared().slot;
    GuardedText& read_error = capture_->shared().read_error;
    std::unique_lock lock(slot.mutex);
    // The deadline is fixed once, and each wake recomputes the remaining time, so spurious wakes
    // do not lengthen the wait.
    const Clock::Instant deadline = clock().now() + kFrameWait;
    for (;;) {
      if (slot.frame) {
        // Moving out of an optional leaves it engaged, so the reset is needed to empty the slot.
        frame = std::move(slot.frame);
        slot.frame.reset();
        break;
      }
      if (auto text = read_error.get()) {  // the slot before read_error: the one lock order
        error = std::move(text);
        break;
      }
      const Clock::Instant at = clock().now();
      if (at >= deadline) {
        // Every exit without a frame sets error, which the code below relies on.
        error = kNoFrames;
        break;
      }
      // The predicate wakes on either a frame or a read error.
      clock().wait_for(slot.ready, lock, deadline - at,
                       [&] { return slot.frame.has_value() || read_error.get().has_value(); });
    }
  }

  if (!frame) {
    log_line("Kamera Frame FEHLER: " + *error);
    preview_.shared->report_preview_error(*error);
    release_camera();
    preview_.camera_running->store(false);
    // The camera is released here and reopened on a later pass after the sleep.
    clock().sleep_for(kFrameErrorSleep);
    return;
  }

  // A format change found here only sets reopen_camera for the next pass; this frame is still
  // processed.
  check_format();

  pass.frame = std::move(*frame);
  pass.wait_start = wait_start;
  pass.arrived = clock().now();
  work_->process(*this, pass);
}

void EngineRun::probe_saved_camera(const std::optional<std::string>& wanted_id,
                                   const std::optional<CameraFormatChoice>& wanted_format, Clock::Instant now) {
  // Acts only while a substitute runs with an open capture, and at most once per
  // kSavedCameraCheck. The timestamp is set before listing, so a failed listing also waits for the
  // next check.
  if (!fallback_id_ || !capture_ || whole_seconds(now - fallback_probed_) < whole_seconds(kSavedCameraCheck)) return;
  fallback_probed_ = now;
  auto cameras = enumerate_cameras(*platform_);
  if (!cameras) return;
  bool listed = false;
  for (const CameraInfo& camera : *cameras) listed = listed || camera.id == *fallback_id_;
  if (!listed) return;
  // The saved camera is tried on its own while the substitute keeps running: a camera that
  // is listed but busy leaves everything as it is until the next check.
  const std::string saved = *fallback_id_;
  // The open is tried on a platform limited to the saved id, and a result with any other id is
  // discarded.
  auto only_saved = without_camera_except(platform_, saved);
  auto camera = open_camera(only_saved, saved, wanted_format);
  if (!camera || camera->id != saved) return;
  log_line("Gespeicherte Kamera wieder da, wechsle zurück");
  // The substitute is released only after the saved camera has opened, so a failed try never
  // leaves the engine without a camera.
  release_camera();
  opened(std::move(*camera), wanted_id, wanted_format);
}

// On failure it logs the error and shows it in the preview; the caller then sleeps and retries.
bool EngineRun::open(const std::optional<std::string>& wanted_id,
                     const std::optional<CameraFormatChoice>& wanted_format) {
  auto camera = open_camera(platform_, wanted_id, wanted_format);
  if (!camera) {
    const std::string text = camera.error().text();
    log_line("Kamera öffnen FEHLER: " + text);
    preview_.shared->report_preview_error(text);
    return false;
  }
  opened(std::move(*camera), wanted_id, wanted_format);
  return true;
}

void EngineRun::opened(CameraCapture camera, const std::optional<std::string>& wanted_id,
                       const std::optional<CameraFormatChoice>& wanted_format) {
  // These copies are taken before camera moves into the capture thread; check_format reads them
  // later.
  open_modes_ = camera.modes;
  open_current_ = camera.current;
  open_name_ = camera.name;
  opened_camera_ = camera.id;

  const std::string format_text =
      camera.attempt_log.empty() ? camera.description : camera.description + " | Fehlversuche: " + camera.attempt_log;
  log_line("Kamera geöffnet: " + camera.name + " " + describe_camera_format(as_choice(camera.current)) + ", " +
           format_text);

  // Getting the wanted camera, or having none saved, clears this loop's camera note and ends
  // substitute mode. Otherwise the saved id becomes fallback_id_, and probing starts a full
  // interval from now.
  if (!wanted_id || *wanted_id == camera.id) {
    preview_.shared->engine_note.clear_if_starts_with(kCameraNotePrefix);
    fallback_id_.reset();
  } else {
    log_line("Gespeicherte Kamera nicht angeschlossen, nutze die vorhandene");
    preview_.shared->engine_note.set(std::string(kCameraNotePrefix) + "gespeicherte Kamera nicht angeschlossen, nutze " +
                                     camera.name);
    fallback_id_ = wanted_id;
    fallback_probed_ = clock().now();
  }

  frame_budget_ = frame_budget_for(camera.current);

  // A raw pointer is captured: host_ keeps the host alive for the whole run, and the destructor
  // resets capture_ before the other members go.
  EngineHost* host = host_.get();
  capture_.emplace(CaptureThread::start(std::move(camera), clock(), [host] { host->boost_thread_priority(); }));
  format_checked_ = false;

  preview_.camera_running->store(true);
  // A successful open clears any earlier preview error.
  preview_.shared->preview_error.set(std::nullopt);

  opened_once_ = true;
  // The wanted id is stored, not the actual one, so a substitute still matches in pass while the
  // settings name the saved camera.
  opened_id_ = wanted_id;
  opened_format_ = wanted_format;

  if (!work_loaded_) {
    work_loaded_ = true;
    work_->load(*this);
  }
}

// Measures once per opened camera, after kFormatCheckAfter whole seconds of capture.
void EngineRun::check_format() {
  if (!capture_ || format_checked_) return;
  const Clock::Duration elapsed = clock().now() - capture_->started();
  if (whole_seconds(elapsed) < whole_seconds(kFormatCheckAfter)) return;
  format_checked_ = true;

  // Clamped to 1 ms so the rate never divides by zero.
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  const double rate = static_cast<double>(capture_->frames_read()) / seconds;
  if (open_modes_.empty() || !open_current_) return;
  const CaptureMode current = *open_current_;
  // Continues when the rate is under 85% of the mode's fps, or when the mode is taller than 1080
  // lines. Example: a 30 fps mode delivering 24 frames a second gives 24 < 25.5, so a better mode
  // is looked for.
  if (!(rate < static_cast<double>(current.fps) * 0.85) && current.height <= 1080) return;
  const std::optional<CaptureMode> next = better_mode(open_modes_, current);
  // last_switch_ stops a second switch to the same mode that was already chosen once.
  if (!next || (last_switch_ && *last_switch_ == *next)) return;
  // The measured camera is the saved one only when no substitute runs; and the settings
  // may have named another camera since the open.
  if (fallback_id_) return;

  bool stored = false;
  {
    SharedSettings& settings = host_->settings();
    std::lock_guard lock(settings.mutex);
    // Stored only if the settings still name the id that was opened; saving and setting
    // reopen_camera both happen under the settings lock.
    if (settings.state.cameraId == opened_id_) {
      log_line("Kamera liefert nur " + rate_text(rate) + " statt " + rate_text(current.fps) + " Bilder/s, wechsle auf " +
               std::to_string(next->width) + "x" + std::to_string(next->height) + " mit " + rate_text(next->fps) +
               " fps");
      settings.state.cameraFormat = CameraFormatChoice{next->width, next->height, next->fps};
      save_settings(host_->paths(), settings.state);
      preview_.reopen_camera->store(true);
      stored = true;
    }
  }
  if (stored) last_switch_ = *next;
}

[[noreturn]] void engine_loop(std::shared_ptr<EngineHost> host, const EnginePreview& preview,
                              EngineRequests& requests, const EngineSeams& seams) {
  // The request mutex stays held for as long as this loop runs, until an exception leaves it.
  std::unique_lock lock(requests.mutex);
  EngineRun run(std::move(host), preview, requests.receiver, seams);
  run.start();
  // pass never ends the loop; only an exception does, and the supervisor catches it.
  for (;;) run.pass();
}

}  // namespace quorrel
