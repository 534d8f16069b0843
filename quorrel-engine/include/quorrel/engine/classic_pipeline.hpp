#pragma once
// The classic engine's matte work for one frame: low-light correction, the recurrent
// matting model on the small or the full frame, guided upsampling to the output size,
// the person and held-object masks of the analysis thread, the clean plate, the matte
// refinement and the merge of held objects; on request a set of debug pictures.
//
// Two frames come in: the full frame (the prepared frame of the output size) and the
// small frame (640×360, a scaled or identical copy of it). The result is the full
// frame's `alpha` and `foreground`.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorrel/core/compositor.hpp"
#include "quorrel/core/clock.hpp"
#include "quorrel/core/frame.hpp"
#include "quorrel/core/guided.hpp"
#include "quorrel/core/lowlight.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/matte.hpp"
#include "quorrel/core/matting.hpp"
#include "quorrel/core/plate.hpp"
#include "quorrel/engine/analysis_thread.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/settings/choices.hpp"

namespace quorrel {

// What the classic pipeline keeps from one frame to the next, for one engine run.
struct ClassicState {
  // The recurrent matting network; absent when no model file loaded (frames then keep no matte).
  std::optional<MattingModel> matting_model;
  LowLight low_light;
  // Refinement history, reset when the subject or the full frame's size changes.
  Matte matte_state;
  // Background plate for the small frame's size, made on the first frame.
  std::optional<CleanPlate> clean_plate;
  // Box of the last matte in small-frame coordinates; the next analysis job's region.
  std::optional<BoundingBox> last_roi;
  // The held-objects mask merged into the last matte (full size), kept for the debug dump.
  std::optional<std::vector<uint8_t>> last_objects;
  // Subject and full-frame size of the last refinement reset.
  std::optional<SubjectMode> matte_subject;
  uint32_t matte_width = 0;
  uint32_t matte_height = 0;
  // Per-frame working buffers, kept so that each frame reuses the last one's memory: the
  // brightened frames and the lumas of the small and the full frame.
  Frame bright_small;
  Frame bright_full;
  std::vector<uint8_t> small_luma;
  std::vector<uint8_t> full_luma;
  // The small luma's statistics as the guided filter's guide, shared by the matte and the
  // objects mask of a frame.
  GuidedGuide small_guide;
  // The alpha's and the foreground's buffers as compositing hands them back: the next
  // frame's upsampled matte and foreground are made in them.
  Compositor::Spent spent;
};

// The engine's end of the analysis thread's channels, with at most one job outstanding.
// Waiting for a result is bounded: a result that is late is dropped when it finally
// comes, and while the thread is still busy with an old job no new job is sent, so a hung
// auxiliary model costs the engine at most `limit` once and never fills the queue.
// The limit is waited on the result channel itself, in real time.
class AnalysisExchange {
 public:
  static constexpr Clock::Duration kDefaultLimit = std::chrono::milliseconds(200);
  // How long dropping the exchange waits for the thread to end before letting it go.
  static constexpr Clock::Duration kEndWait = std::chrono::seconds(3);

  // `link` absent: no analysis thread (every submit is dropped, every take answers nothing).
  explicit AnalysisExchange(std::optional<AnalysisLink> link, Clock::Duration limit = kDefaultLimit);
  // Ends the analysis thread and waits for it: at most the job it is running, and at most
  // kEndWait on the link's clock; a thread still busy then ends on its own.
  ~AnalysisExchange();
  AnalysisExchange(AnalysisExchange&&) = default;
  AnalysisExchange& operator=(AnalysisExchange&&) = delete;

  // Collects and drops the results of earlier jobs (waiting at most the limit for one that
  // nobody took), then sends the job unless an older one is still being worked on.
  void submit(AnalysisJob job);

  // The result of the job sent last, waiting at most the limit for it; nothing when no job
  // is outstanding, the thread is gone, or the result is late. Logs once when results start
  // coming late, and again only after one came in time.
  std::optional<AnalysisResult> take();

  // How long submit and take wait for a result from now on.
  void set_limit(Clock::Duration limit) { limit_ = limit; }

  // A job was sent whose result has not been taken yet.
  bool pending() const { return pending_; }
  // Results still owed by the thread, the pending one included.
  uint32_t owed() const { return owed_; }

 private:
  void report_late();

  std::optional<AnalysisLink> link_;
  Clock::Duration limit_;
  uint32_t owed_ = 0;
  bool pending_ = false;
  bool late_reported_ = false;
};

// Indices of the stages the pipeline times itself.
inline constexpr std::size_t kStageMatte = 2;
inline constexpr std::size_t kStageUpscale = 3;
inline constexpr std::size_t kStagePerson = 4;
inline constexpr std::size_t kStageRefine = 5;
inline constexpr std::size_t kStageObjects = 6;

// What one call needs of the engine besides the pipeline's own state.
struct ClassicFrameContext {
  Clock& clock;
  // The instant the current stage is measured from, and the nine stage times of the engine;
  // the pipeline adds to stages 2 to 6 and leaves `stage_clock` at the end of stage 6.
  Clock::Instant& stage_clock;
  std::span<Clock::Duration, 9> stage_times;
  // Its engine note shows matting and analysis failures.
  PreviewShared& preview;
  // The analysis thread; nothing: run without person and objects masks.
  AnalysisExchange* analysis = nullptr;
  // The debug-dump request: a folder to write into, taken (and consumed) once a frame has
  // its matte. Empty function: no dumps.
  std::function<std::optional<std::filesystem::path>()> take_dump_request;
};

// Mattes `full` using `small`. `hd`: the quality of this frame is high (the matte is then
// computed on the full frame when it is at least twice the small frame's width).
// Needs small.width ≥ 1 and small.width ≤ full.width.
void run_classic_pipeline(ClassicState& state, const ClassicFrameContext& context, Frame& full, const Frame& small,
                          SubjectMode subject, bool hd);

// The steps of the pipeline that stand on their own.

// Held-objects mask to matte values: below 150 nothing, above 215 full, linear between.
uint8_t object_ramp(uint8_t value);

// Whether an objects mask is used at all: less than 85 % of its bytes above 128.
bool objects_mask_usable(std::span<const uint8_t> mask);

// Raises `alpha` to `mask` wherever the mask is higher, and there takes the foreground
// colour from the camera's own picture. Only indices present in every buffer are touched.
void merge_objects(std::span<uint8_t> alpha, std::span<const uint8_t> mask, std::span<const uint8_t> rgba,
                   std::optional<std::span<uint8_t>> foreground);

// The objects mask's last steps in one pass: every byte of `mask` through object_ramp,
// then merge_objects of the ramped mask (same result as the two one after the other).
void ramp_and_merge_objects(std::span<uint8_t> alpha, std::span<uint8_t> mask, std::span<const uint8_t> rgba,
                            std::optional<std::span<uint8_t>> foreground);

// A full-frame box in small-frame coordinates (each corner divided by `ratio`).
BoundingBox scale_roi(const BoundingBox& box, uint32_t ratio);

}  // namespace quorrel
