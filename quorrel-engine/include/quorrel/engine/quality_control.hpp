#pragma once
// The classic matte's quality while frames go to the virtual camera: the matte is computed
// from the 1280×720 frame (Hd) until too many frames miss their time budget, then from the
// 640×360 copy (Sd); Hd is tried again after five minutes, and after the third step down in
// one run it stays off on this computer until the program's version changes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorrel/capture/camera_format.hpp"
#include "quorrel/core/clock.hpp"

namespace quorrel {

class EngineHost;

enum class MatteQuality { Hd, Sd };

// "Hd" or "Sd", as log lines show it.
std::string_view matte_quality_text(MatteQuality quality);

// 0.9 s divided by the camera's rate clamped to 5..30 frames a second, in single precision
// (29,999,999 ns at 30 fps); 30 ms when the camera reports no current mode.
Clock::Duration frame_budget_for(const std::optional<CaptureMode>& current);

class QualityControl {
 public:
  static constexpr uint32_t kUnjudged = 10;      // first frames of a window, not judged
  static constexpr uint32_t kJudged = 60;        // judged frames of a window
  static constexpr uint32_t kOverLimit = 12;     // this many over budget steps down
  static constexpr uint32_t kMaxFallbacks = 3;   // then Hd stays off for this version
  static constexpr Clock::Duration kRetryAfter = std::chrono::seconds(300);

  // Start of a run: Sd with three fallbacks when `matte_hd_failed` names `version`, else Hd.
  QualityControl(const std::optional<std::string>& matte_hd_failed, std::string_view version, Clock::Instant now);

  // Before the matte of a frame: while frames go to the virtual camera, Sd may go back to
  // Hd (logged); answers the frame's quality, Sd for a frame for the preview alone.
  MatteQuality frame_quality(bool send_to_vcam, Clock::Instant now);

  // After the matte of a frame that computed one. `frame_time` runs from the start of the
  // frame's preparation to now. Only Hd frames of the classic matte sent to the virtual
  // camera are counted: the unified engine always works at 640×360. A third step down is
  // kept in the settings (`matteHdFailed`) through `host`. Answers whether the frame was
  // over budget (the classic engine then reuses its matte for the next frame).
  bool account(Clock::Duration frame_time, Clock::Duration budget, bool send_to_vcam, bool classic_matte,
               Clock::Instant now, EngineHost& host);

  MatteQuality quality() const { return quality_; }
  uint32_t window() const { return window_; }
  uint32_t over() const { return over_; }
  uint32_t fallbacks() const { return fallbacks_; }
  // The 720p matte is allowed at all in this run (the 1280×720 warm-up depends on it).
  bool hd_allowed() const { return fallbacks_ < kMaxFallbacks; }

 private:
  MatteQuality quality_;
  uint32_t window_ = 0;
  uint32_t over_ = 0;
  uint32_t fallbacks_;
  Clock::Instant since_;
  std::string version_;
};

}  // namespace quorrel
