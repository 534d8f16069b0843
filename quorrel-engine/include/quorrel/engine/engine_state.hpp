#pragma once
// The engine's per-run state, built once the models are loaded at the first camera open of
// a run and dropped with the run: the models the engine thread keeps, the ends of the
// analysis channels, the stage clock and times, the distance gate, the background picture
// cache and what the classic matte pipeline carries from one frame to the next.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quorrel/core/clock.hpp"
#include "quorrel/core/distance.hpp"
#include "quorrel/core/lowlight.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/matte.hpp"
#include "quorrel/core/matting.hpp"
#include "quorrel/core/plate.hpp"
#include "quorrel/core/segmentation.hpp"
#include "quorrel/core/unified.hpp"
#include "quorrel/engine/analysis_thread.hpp"
#include "quorrel/engine/background.hpp"
#include "quorrel/settings/choices.hpp"

namespace quorrel {

// The nine timed stages of a frame, in index order.
enum class Stage : std::size_t {
  Camera = 0,    // the frame wait
  Prepare,       // orientation, scaling, small frame, training and share
  Matte,         // the model that makes the matte
  Upscale,       // the matte to the output size
  Person,        // distance gate (unified) / person mask (classic)
  Refine,        // classic refinement
  Objects,       // classic held objects
  Picture,       // background and compositing
  Output,        // virtual camera and preview
};
inline constexpr std::size_t kStageCount = 9;
inline constexpr std::array<std::string_view, kStageCount> kStageNames = {
    "Kamera", "Vorbereitung", "Matte", "Hochskalieren", "Person", "Verfeinern", "Gegenstände", "Bild", "Ausgabe"};

// Accumulated stage times of the current profile window and the frames counted in it.
struct StageTimes {
  std::array<Clock::Duration, kStageCount> times{};
  uint32_t frames = 0;

  // Adds d to one stage; a sum that would overflow throws std::overflow_error.
  void add(Stage stage, Clock::Duration d);
  Clock::Duration total() const;  // throws std::overflow_error like add
  void clear();
};

// What the classic matte pipeline keeps between frames.
struct ClassicState {
  Matte matte_state;
  std::optional<CleanPlate> clean_plate;
  std::optional<BoundingBox> last_roi;              // small-frame coordinates
  std::optional<std::vector<uint8_t>> last_objects;  // full size; read by the debug dump only
  std::optional<SubjectMode> matte_subject;          // subject of the last Matte::reset
  uint32_t matte_width = 0;
  uint32_t matte_height = 0;
};

struct EngineState {
  explicit EngineState(Clock::Instant now) : stage_clock(now), closeness_updated(now) {}
  EngineState(EngineState&&) = default;
  EngineState& operator=(EngineState&&) = default;

  std::optional<MattingModel> matting_model;
  std::optional<UnifiedModel> unified_model;
  LowLight low_light;

  // The engine's ends of the analysis channels; absent only in states built without a
  // thread (tests). At most one job is outstanding.
  std::optional<AnalysisLink> analysis;
  bool pending = false;
  // The outstanding job was given up on (its result came too late); it is collected
  // without waiting and never counts for a later frame.
  bool pending_abandoned = false;
  // A late result was logged; cleared when a result comes in time again.
  bool late_result_reported = false;

  Clock::Instant stage_clock;
  StageTimes stage_times;

  // Distance gate of the unified path, with its own person model (loaded when needed).
  Closeness closeness;
  Clock::Instant closeness_updated;
  std::optional<SegmentationModel> gate_model;
  bool last_frame_unified = false;
  bool unified_unavailable_reported = false;

  BackgroundCache background;

  ClassicState classic;

  // Adds the time since stage_clock to a stage and restarts stage_clock at `now`.
  void close_stage(Stage stage, Clock::Instant now);
};

// How long the engine waits for the analysis thread's answer before it gives up on it for
// the frame: a few frame times.
inline constexpr Clock::Duration kAnalysisWaitLimit = std::chrono::milliseconds(150);

// Sends a job to the analysis thread. An outstanding result is collected first (waited for
// at most kAnalysisWaitLimit, or not at all when it was already given up on) and dropped;
// when it is still outstanding after that, the new job is not sent.
void submit_analysis_job(EngineState& state, AnalysisJob job, Clock& clock);

// The result of this frame's job, waited for at most kAnalysisWaitLimit. Nothing when no
// job of this frame is outstanding, the channel is closed, or the result is late (logged
// once until a result comes in time again; the late result is dropped when it comes).
std::optional<AnalysisResult> take_analysis_result(EngineState& state, Clock& clock);

// take_analysis_result's held-objects mask alone: the source the unified model takes.
std::optional<std::vector<uint8_t>> take_objects_mask(EngineState& state, Clock& clock);

}  // namespace quorrel
