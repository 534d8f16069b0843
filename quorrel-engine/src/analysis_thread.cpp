#include "quorrel/engine/analysis_thread.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "quorrel/core/thread.hpp"
#include "quorrel/engine/clock_wait.hpp"

namespace quorrel {

AnalysisResult run_analysis_job(AnalysisWorker& worker, const AnalysisJob& job) {
  AnalysisResult result;
  if (worker.segmentation && job.want_person) {
    const Frame& person_frame = job.person_frame ? *job.person_frame : job.frame;
    auto mask = worker.segmentation->person_mask(person_frame, job.roi);
    if (mask) {
      result.person_mask = std::move(*mask);
    } else {
      result.errors.push_back("Personen-Fehler: " + mask.error());
    }
  }
  if (worker.objects) {
    if (job.want_objects) {
      auto mask = worker.objects->run(job.frame);
      if (mask) {
        result.objects_mask = std::move(*mask);
      } else {
        result.errors.push_back("Gegenstands-Fehler: " + mask.error());
      }
    } else {
      // Smoothing starts afresh when objects are wanted again.
      worker.objects->prev_probs.clear();
    }
  }
  return result;
}

namespace {

// How long an orderly end of the process waits for analysis threads in the middle of a job.
constexpr Clock::Duration kExitGrace = std::chrono::seconds(3);

// What the process's analysis threads are doing with their models, and whether the process
// has begun to tear its static objects down. Never destroyed: a thread that was let go may
// finish its job while that happens.
struct ModelUse {
  std::mutex mutex;
  std::condition_variable changed;
  int busy = 0;          // threads inside a job; guarded by mutex
  bool exiting = false;  // guarded by mutex
};

ModelUse& model_use() {
  static auto* use = new ModelUse;
  return *use;
}

// Runs before the static objects of the process go, the inference runtime's among them:
// those were made when the first model was loaded, before this was hooked, so they go after.
// Idle threads are not waited for: they touch no model until their next job, which they no
// longer start.
void hold_exit_for_busy_threads() {
  ModelUse& use = model_use();
  std::unique_lock lock(use.mutex);
  (void)system_clock().wait_for(use.changed, lock, kExitGrace, [&] { return use.busy == 0; });
  use.exiting = true;
}

void hook_exit_once() {
  static const bool hooked = std::atexit(hold_exit_for_busy_threads) == 0;
  (void)hooked;
}

// Counts the calling thread as busy with its models for its lifetime; refused (false) once
// the process has begun to end.
class Busy {
 public:
  Busy() {
    std::lock_guard lock(model_use().mutex);
    admitted_ = !model_use().exiting;
    if (admitted_) ++model_use().busy;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() {
    if (!admitted_) return;
    {
      std::lock_guard lock(model_use().mutex);
      --model_use().busy;
    }
    model_use().changed.notify_all();
  }
  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_ = false;
};

// Releases the models of a thread that is done with them. Once the process has begun to
// end, the runtime they would be released into may be gone already: they are kept instead.
// Held under the lock, so the end of the process waits for a release under way.
void release_worker(std::unique_ptr<AnalysisWorker>& worker) {
  std::lock_guard lock(model_use().mutex);
  if (model_use().exiting) (void)worker.release();
  worker.reset();
}

}  // namespace

void analyze_worker(AnalysisWorker& worker) {
  while (auto job = worker.jobs.recv()) {
    const Busy busy;
    if (!busy) break;
    AnalysisResult result = run_analysis_job(worker, *job);
    if (!worker.results.send(std::move(result))) break;
  }
}

void AnalysisThreadEnd::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_; });
}

bool AnalysisThreadEnd::wait_for(Clock& clock, Clock::Duration limit) {
  std::unique_lock lock(mutex_);
  return wait_until(clock, clock.now() + limit, changed_, lock, [&] { return ended_; });
}

bool AnalysisThreadEnd::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void AnalysisThreadEnd::mark_ended() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

AnalysisLink start_analysis_thread(std::optional<SegmentationModel> segmentation, std::optional<ObjectModel> objects,
                                   std::function<void()> on_start, Clock& clock) {
  auto [job_sender, job_receiver] = make_channel<AnalysisJob>();
  auto [result_sender, result_receiver] = make_channel<AnalysisResult>();

  // What the thread takes along. The start-up hook may refer to the caller's objects: the
  // caller waits until it has run, and it is dropped right after.
  struct Start {
    std::unique_ptr<AnalysisWorker> worker;
    std::function<void()> on_start;
    std::promise<void> started;
  };
  auto start = std::make_shared<Start>(
      std::make_unique<AnalysisWorker>(AnalysisWorker{std::move(job_receiver), std::move(result_sender),
                                                      std::move(segmentation), std::move(objects)}),
      std::move(on_start), std::promise<void>());
  auto end = std::make_shared<AnalysisThreadEnd>();
  std::future<void> started = start->started.get_future();
  hook_exit_once();
  std::thread thread;
  try {
    thread = spawn_named("quorrel-analyze", [start, end] {
      // On every way out, a failing hook included: the models go first, then the end is told.
      struct Ending {
        Start& start;
        AnalysisThreadEnd& end;
        ~Ending() {
          release_worker(start.worker);
          end.mark_ended();
        }
      } ending{*start, *end};
      {
        const auto hook = std::move(start->on_start);
        struct Signal {
          std::promise<void>& promise;
          ~Signal() { promise.set_value(); }
        } signal{start->started};
        if (hook) hook();
      }
      analyze_worker(*start->worker);
    });
  } catch (const std::system_error&) {
    release_worker(start->worker);
    throw std::runtime_error("analyze thread");
  }
  thread.detach();
  started.wait();
  return AnalysisLink{std::move(job_sender), std::move(result_receiver), std::move(end), &clock};
}

}  // namespace quorrel
