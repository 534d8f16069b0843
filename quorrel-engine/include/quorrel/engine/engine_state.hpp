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
#include <utility>
#include <vector>

#include "quorrel/core/clock.hpp"
#include "quorrel/core/distance.hpp"
#include "quorrel/core/segmentation.hpp"
#include "quorrel/core/unified.hpp"
#include "quorrel/engine/analysis_thread.hpp"
#include "quorrel/engine/background.hpp"
#include "quorrel/engine/classic_pipeline.hpp"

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

struct EngineState {
  // `analysis`: the engine's ends of the analysis thread's channels (absent: no thread).
  EngineState(Clock::Instant now, std::optional<AnalysisLink> analysis)
      : analysis(std::move(analysis)), stage_clock(now), closeness_updated(now) {}
  EngineState(EngineState&&) = default;
  EngineState& operator=(EngineState&&) = default;

  // The classic pipeline's state, with the matting model and the low-light correction.
  ClassicState classic;
  std::optional<UnifiedModel> unified_model;

  // At most one job outstanding; waits for results are bounded.
  AnalysisExchange analysis;

  Clock::Instant stage_clock;
  StageTimes stage_times;

  // Distance gate of the unified path, with its own person model (loaded when needed).
  Closeness closeness;
  Clock::Instant closeness_updated;
  std::optional<SegmentationModel> gate_model;
  bool last_frame_unified = false;
  bool unified_unavailable_reported = false;

  BackgroundCache background;

  // Adds the time since stage_clock to a stage and restarts stage_clock at `now`.
  void close_stage(Stage stage, Clock::Instant now);
};

}  // namespace quorrel
