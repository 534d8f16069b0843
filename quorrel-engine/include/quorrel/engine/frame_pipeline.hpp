#pragma once
// One camera frame turned into the output frame of a pass: the frame-rate limit, rotation,
// centred crop and scaling to the output size, mirror, the 640×360 working copy, training
// and sharing, the matte (unified model with its distance gate, or the classic pipeline),
// the mask view, compositing and the outputs. Nine stages are timed and written to the log
// as a profile line every 1800 frames; frames over 120 ms are logged as slow.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "quorrel/core/clock.hpp"
#include "quorrel/core/compositor.hpp"
#include "quorrel/core/frame.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/engine/engine_state.hpp"
#include "quorrel/engine/frame_outputs.hpp"
#include "quorrel/settings/app_state.hpp"

namespace quorrel {

class CaptureThread;
class EngineHost;
class VirtualCamera;
struct PreviewShared;

// Frames closer together than this are dropped (about 34 frames a second at most).
inline constexpr Clock::Duration kMinFrameInterval = std::chrono::milliseconds(29);
// A frame whose preparation-to-end time exceeds this is a slow frame.
inline constexpr Clock::Duration kSlowFrame = std::chrono::milliseconds(120);
// A profile line every this many processed frames.
inline constexpr uint32_t kProfileFrames = 1800;

inline constexpr uint32_t kSmallWidth = 640;
inline constexpr uint32_t kSmallHeight = 360;
inline constexpr uint32_t kFullWidth = 1280;
inline constexpr uint32_t kFullHeight = 720;

// State of the loop that the pipeline keeps across passes (one engine run).
struct PipelineLoopState {
  std::optional<Clock::Instant> last_processed;
  std::optional<std::vector<uint8_t>> last_alpha;
  bool over_budget = false;
  uint32_t slow_frames = 0;
  std::string capture_stats;  // "Kamera-Thread ..." of the current profile window
  bool profile_hd = false;    // quality of the last counted frame
  OutputPacing outputs;
  // The small working copy's buffer, reused from pass to pass.
  std::vector<uint8_t> small_rgba;
  // The largest picture buffer let go lately (a preview frame nobody took, a camera
  // buffer scaled away), for the next scaled picture or mask view.
  std::vector<uint8_t> spare_rgba;
};

// What the loop decided for this pass, and the frame it took.
struct FramePass {
  Frame frame;
  Clock::Duration frame_wait{0};  // time spent waiting for the frame (stage "Kamera")
  bool send_to_vcam = false;
  bool in_use = false;
  bool preview_active = false;
  Clock::Duration frame_budget = std::chrono::milliseconds(30);
};

// The loop's matte quality control, as the pipeline consults it.
struct QualityHooks {
  // Before the matte: whether this frame is matted in high quality (1280×720). May switch
  // back to it while frames go to the virtual camera. Missing: never.
  std::function<bool(bool send_to_vcam, Clock::Instant now)> frame_hd;
  // After a matte was computed (not reused): counts the frame's time (from the start of its
  // preparation) against the budget and answers whether it was over. Missing: the plain
  // comparison.
  std::function<bool(Clock::Duration frame_time, Clock::Duration budget, bool send_to_vcam, bool classic_matte,
                     Clock::Instant now)>
      account;
};

// What the pipeline talks to besides its own state.
struct PipelineLinks {
  EngineHost& host;
  PreviewShared& preview;
  QualityHooks quality;
  // The debug-dump request: a folder to write into, consumed when taken. Missing: no dumps.
  std::function<std::optional<std::filesystem::path>()> take_dump_request;
  VirtualCamera* vcam = nullptr;     // absent when it could not be created
  CaptureThread* capture = nullptr;  // for the capture statistics of the profile line
};

enum class PassOutcome {
  Processed,
  RateLimited,  // within 29 ms of the last processed frame
  Dropped,      // the frame's buffer does not hold its size (or the size is zero)
  Ending,       // the process has begun to end: no frame pass starts any more
};

PassOutcome run_frame_pipeline(EngineState& state, PipelineLoopState& loop, const PipelineLinks& links,
                               const AppState& snapshot, FramePass pass);

// --- the pieces, for the loop's own use and for tests ---

// The output size: 1280×720 while frames go to the virtual camera, else 640×360.
inline std::pair<uint32_t, uint32_t> output_size(bool send_to_vcam) {
  return send_to_vcam ? std::pair{kFullWidth, kFullHeight} : std::pair{kSmallWidth, kSmallHeight};
}

// The centred window of a width × height picture with the aspect of out_w × out_h.
CropWindow centred_crop(uint32_t width, uint32_t height, uint32_t out_w, uint32_t out_h);

// Exact pixel rearrangement; the picture must hold width × height pixels
// (std::invalid_argument otherwise).
RgbaPicture rotate_rgba(const RgbaPicture& picture, Rotation rotation);
void mirror_rgba(RgbaPicture& picture);

// Rotation, crop to the output's aspect, scaling to out_w × out_h and mirror. Nothing when
// the buffer is too small for width × height (or a side is 0).
std::optional<RgbaPicture> prepare_picture(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                           const Orientation& orientation, uint32_t out_w, uint32_t out_h);
// The same on a picture the caller gives up. With `spare`, a picture scaled without crop
// is made in *spare (its contents do not matter), which gets the given picture's buffer
// back.
std::optional<RgbaPicture> prepare_picture(RgbaPicture picture, const Orientation& orientation, uint32_t out_w,
                                           uint32_t out_h, std::vector<uint8_t>* spare = nullptr);

// "{name} {ms:.1}" for each stage, ms = time × 1000 / frames.
std::vector<std::string> profile_pieces(std::span<const std::string_view> names,
                                        std::span<const Clock::Duration> times, uint32_t frames);

// "Profil ms/Bild ({quality}, {frames} Bilder): gesamt {total:.1} | {pieces} | {capture}".
std::string profile_line(bool hd, const StageTimes& times, std::string_view capture_stats);

// "Kamera-Thread {rate:.1} Bilder/s, {ms:.1} ms je Lesen" over the statistics since their
// last reset; resets them.
std::string take_capture_stats(CaptureThread& capture, Clock::Instant now);

// The distance gate of the unified path: scales `mask` (640×360 or the output size) by the
// closeness factor measured on the small frame.
void apply_distance_gate(EngineState& state, EngineHost& host, const AppState& snapshot, const Frame& small,
                         std::vector<uint8_t>& mask, Clock::Instant now);

}  // namespace quorrel
