/*
 * Picks Hd or Sd matte quality frame by frame. A controller starts in Hd unless the stored failure
 * names this version. While in Hd, account counts over-budget frames in judged windows and falls
 * back to Sd when too many ran long. frame_quality retries Hd after kRetryAfter while fallbacks
 * remain. Reaching kMaxFallbacks stores the version, so later starts stay in Sd.
 */
#include "quorrel/engine/quality_control.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "quorrel/engine/engine_host.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel {

std::string_view matte_quality_text(MatteQuality quality) { return quality == MatteQuality::Hd ? "Hd" : "Sd"; }

Clock::Duration frame_budget_for(const std::optional<CaptureMode>& current) {
  if (!current) return std::chrono::milliseconds(30);
  // Example: 60 fps is clamped to 30 and gives 0.9 / 30, about 30 ms; 2 fps is raised to 5 and
  // gives about 180 ms.
  const float fps = std::min(30.0f, std::max(5.0f, current->fps));
  const float seconds = 0.9f / fps;
  // Truncated to whole nanoseconds, as a duration made from single-precision seconds is.
  const double nanos = static_cast<double>(seconds) * 1e9;
  return Clock::Duration(static_cast<int64_t>(nanos));
}

QualityControl::QualityControl(const std::optional<std::string>& matte_hd_failed, std::string_view version,
                               Clock::Instant now)
    : since_(now), version_(version) {
  const bool failed_here = matte_hd_failed && *matte_hd_failed == version;
  quality_ = failed_here ? MatteQuality::Sd : MatteQuality::Hd;
  // Starting at the limit keeps frame_quality from ever retrying Hd for this version.
  fallbacks_ = failed_here ? kMaxFallbacks : 0;
}

MatteQuality QualityControl::frame_quality(bool send_to_vcam, Clock::Instant now) {
  if (!send_to_vcam) return MatteQuality::Sd;
  if (quality_ == MatteQuality::Sd && fallbacks_ < kMaxFallbacks && now - since_ > kRetryAfter) {
    quality_ = MatteQuality::Hd;
    window_ = 0;
    over_ = 0;
    since_ = now;
    log_line("Matte: Versuch mit 720p-Qualität");
  }
  return quality_;
}

bool QualityControl::account(Clock::Duration frame_time, Clock::Duration budget, bool send_to_vcam,
                             bool classic_matte, Clock::Instant now, EngineHost& host) {
  const bool over_budget = frame_time > budget;
  // Only Hd frames sent to the camera with the classic matte are judged; the others return the
  // bare comparison and leave the window as it is.
  if (!send_to_vcam || !classic_matte || quality_ != MatteQuality::Hd) return over_budget;

  window_ += 1;
  if (window_ <= kUnjudged) return over_budget;
  if (over_budget) over_ += 1;
  if (window_ < kUnjudged + kJudged) return over_budget;

  if (over_ < kOverLimit) {
    // The window restarts at kUnjudged, so the first unjudged frames are skipped only once per
    // stay in Hd.
    window_ = kUnjudged;
    over_ = 0;
    return over_budget;
  }
  quality_ = MatteQuality::Sd;
  fallbacks_ += 1;
  since_ = now;
  const auto budget_ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  log_line("Matte: " + std::to_string(over_) + "/" + std::to_string(kJudged) + " Bilder über Budget (" +
           std::to_string(budget_ms) + " ms) – 360p-Matte (Fallback " + std::to_string(fallbacks_) + "/" +
           std::to_string(kMaxFallbacks) + ")");
  window_ = kUnjudged;
  over_ = 0;
  if (fallbacks_ >= kMaxFallbacks) {
    host.settings().update(host.paths(), [&](AppState& state) { state.matteHdFailed = version_; });
    log_line("Matte: 720p auf diesem PC dauerhaft deaktiviert (bis zum nächsten Update)");
  }
  return over_budget;
}

}  // namespace quorrel
