#pragma once
// Where a processed frame goes: the virtual camera (while a program uses it), the preview
// slot (while the settings page shows the preview), the training folder and the sharing
// service (each at most every 3 s), and on request the unified engine's debug images.
// Failed writes and refused offers are silent, but for one log line when training pictures
// start failing to be saved.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "quorrel/core/clock.hpp"
#include "quorrel/core/frame.hpp"
#include "quorrel/core/image_codec.hpp"
#include "quorrel/settings/app_state.hpp"

namespace quorrel {

class EngineHost;
class VirtualCamera;
struct PreviewShared;

// The training folder keeps at most this many entries.
inline constexpr std::size_t kMaxTrainingEntries = 3000;
// Training images and sharing offers are each paced at one every 3 whole seconds or more.
inline constexpr Clock::Duration kTrainingPace = std::chrono::seconds(3);
inline constexpr int kTrainingJpegQuality = 75;

// Loop state of the outputs; lives for one engine run.
struct OutputPacing {
  std::optional<Clock::Instant> last_training;
  std::optional<Clock::Instant> last_share;
  bool training_failing = false;  // the last training picture could not be written
  JpegEncoder jpeg;
};

// Saves the 640×360 small frame as "<ms since epoch>.jpg" in the training folder when the
// snapshot collects training images and the pace allows; answers whether a file was written.
// The file appears only whole. The first of a run of failed writes is logged.
bool save_training_image(OutputPacing& pacing, EngineHost& host, const AppState& snapshot, const Frame& small,
                         Clock::Instant now);

// Offers the small frame to the sharing service when sharing is on with consent 2 and an
// installation id, and the pace allows; answers whether it was offered.
bool offer_for_sharing(OutputPacing& pacing, EngineHost& host, const AppState& snapshot, const Frame& small,
                       Clock::Instant now);

// The virtual camera first (the output frame, never the mask view), then the preview slot
// (the mask view when there is one, else the output frame). `vcam_rows_converted`: every
// row of the output frame already went through the camera's convert_row. Answers the
// older preview frame the slot dropped, if any, for its buffers to be reused.
std::optional<Frame> send_frame_outputs(VirtualCamera* vcam, bool send_to_vcam, PreviewShared& preview,
                                        bool preview_active, Frame output, std::optional<Frame> mask_view,
                                        bool vcam_rows_converted = false);

// Writes "frame.png", "small.png", "unified.png" and "alpha_final.png" into `folder`
// (created with its parents; every failure ignored) and logs the folder.
void write_unified_dump(const std::filesystem::path& folder, const Frame& prepared, const Frame& small,
                        std::span<const uint8_t> unified_mask, std::span<const uint8_t> alpha_final);

}  // namespace quorrel
