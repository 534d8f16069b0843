#include "quorrel/engine/analysis_thread.hpp"

#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "quorrel/core/model_use.hpp"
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

void analyze_worker(AnalysisWorker& worker) {
  while (auto job = worker.jobs.recv()) {
    // A job counts as one pass, its runs inside it as well: once the process has begun to
    // end no job starts, and the end waits for the one under way.
    const ModelPass pass;
    if (!pass) break;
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
  std::thread thread;
  try {
    thread = spawn_named("quorrel-analyze", [start, end] {
      // On every way out, a failing hook included: the models go first, then the end is told.
      struct Ending {
        Start& start;
        AnalysisThreadEnd& end;
        ~Ending() {
          start.worker.reset();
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
    start->worker.reset();
    throw std::runtime_error("analyze thread");
  }
  thread.detach();
  started.wait();
  return AnalysisLink{std::move(job_sender), std::move(result_receiver), std::move(end), &clock};
}

}  // namespace quorrel
