#pragma once
// The analysis thread "quorrel-analyze": runs the segmentation model (person mask) and the
// object model (held-objects mask) beside the engine thread, so their inference overlaps
// with the engine's own matte work on the same frame. The engine talks to it only through
// two unbounded channels: jobs go in, results come out, exactly one result per job and in
// job order. Once started, the thread owns both models; the engine never touches them again.
//
// The thread is never joined. It owns everything it uses (the worker is moved into it), so
// it cannot reach freed objects; it ends on its own once the engine's side of either
// channel is gone (noticed at its next receive or send). Its end can be awaited for a
// bounded time: a model that hangs must not hold up the engine's restart, so a thread still
// busy after that is left to finish its job and release its models by itself. A job counts
// as a model pass (quorrel/core/model_use.hpp): when the process ends in an orderly way
// (static objects torn down), a job under way gets a moment to finish first; after that no
// job starts, and models released later are kept instead of being released into the
// inference runtime's torn-down process-wide state.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorrel/core/channel.hpp"
#include "quorrel/core/clock.hpp"
#include "quorrel/core/frame.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/objects.hpp"
#include "quorrel/core/segmentation.hpp"

namespace quorrel {

// One frame's work, from the engine to the thread.
struct AnalysisJob {
  // The working frame (only rgba, width and height are used). The object model runs on
  // it, and the segmentation model too when `person_frame` is absent.
  Frame frame;
  // A frame of the same size on which the person mask is computed instead.
  std::optional<Frame> person_frame;
  // Region of interest for the segmentation model, in the frame's pixel coordinates.
  std::optional<BoundingBox> roi;
  bool want_objects = false;
  bool want_person = false;
};

// One job's outcome, from the thread to the engine.
struct AnalysisResult {
  // The failures of this job in the order they happened (person first); empty when all
  // went well.
  std::vector<std::string> errors;
  // At the size of the frame it was computed on; present when asked for and computed.
  std::optional<std::vector<uint8_t>> person_mask;
  // At the size of `frame`; present when asked for and computed.
  std::optional<std::vector<uint8_t>> objects_mask;
};

// What the thread owns. A model is absent when its file was missing or failed to load.
struct AnalysisWorker {
  Receiver<AnalysisJob> jobs;
  Sender<AnalysisResult> results;
  std::optional<SegmentationModel> segmentation;
  std::optional<ObjectModel> objects;
};

// Does one job with the worker's models: the person mask first, then the objects mask
// (or, when objects are not wanted, the object model's history is emptied). Model
// failures become "Personen-Fehler: …" and "Gegenstands-Fehler: …" in `errors`.
AnalysisResult run_analysis_job(AnalysisWorker& worker, const AnalysisJob& job);

// The thread's body after its start-up: takes jobs in order and sends one result each,
// until the job channel is closed, the result channel's receiver is gone or the process
// has begun to end. Releasing the worker (and with it both models) is left to the caller.
void analyze_worker(AnalysisWorker& worker);

// Set by the thread once it has released its worker (both models) and is about to end.
class AnalysisThreadEnd {
 public:
  // Waits for the thread's end. Once the engine's ends of the channels are gone that takes
  // at most the job the thread is running.
  void wait();
  // The same, at most `limit` on `clock` (a clock that nobody moves never ends the wait by
  // itself); answers whether the thread ended.
  bool wait_for(Clock& clock, Clock::Duration limit);
  bool ended() const;
  void mark_ended();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// The engine's ends of the two channels. Dropping them closes the channels, which ends
// the thread; `end` tells when it has. Waits for that end are timed on `clock` (null: the
// real clock), which must outlive the link.
struct AnalysisLink {
  Sender<AnalysisJob> jobs;
  Receiver<AnalysisResult> results;
  std::shared_ptr<AnalysisThreadEnd> end;
  Clock* clock = nullptr;
};

// Creates both channels and starts the thread "quorrel-analyze" with the models; `on_start`
// runs first on the new thread (the thread priority) and is dropped right after, so it may
// refer to objects that live only as long as the engine run. `clock` times the waits for
// the thread's end. A thread that cannot be created throws std::runtime_error("analyze thread").
AnalysisLink start_analysis_thread(std::optional<SegmentationModel> segmentation, std::optional<ObjectModel> objects,
                                   std::function<void()> on_start = {}, Clock& clock = system_clock());

}  // namespace quorrel
