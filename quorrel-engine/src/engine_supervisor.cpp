/*
 * Keeps the engine loop running. supervise_engine calls the body; when the body throws, it logs
 * the failure, shows a restart message in the preview and marks the camera stopped. It then waits
 * one second and repeats while again returns true. run_engine_supervised wraps the request
 * receiver and runs engine_loop with again always true.
 */
#include "quorrel/engine/engine_supervisor.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "quorrel/core/thread.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel {

void supervise_engine(EngineRequests& requests, const std::shared_ptr<EngineHost>& host, const EnginePreview& preview,
                      const EngineRunBody& body, const std::function<bool()>& again) {
  do {
    bool failed = false;
    try {
      body(host, preview, requests);
    } catch (...) {
      // The failure's own line first, with the thread's name, as for any thread.
      report_thread_failure(current_exception_text());
      failed = true;
    }
    if (failed) {
      log_line(kEngineRestartLog);
      preview.shared->preview_error.set(std::string(kEngineRestartError));
      preview.camera_running->store(false);
    }
    // The one-second pause also follows a body that returned normally, so the engine restarts at
    // most about once a second.
    host->clock().sleep_for(std::chrono::seconds(1));
  } while (again());
}

[[noreturn]] void run_engine_supervised(Receiver<CameraInfoRequest> requests, std::shared_ptr<EngineHost> host,
                                        EnginePreview preview, EngineSeams seams) {
  // Built once outside the loop, so every restart reuses the same receiver and mutex.
  EngineRequests guarded(std::move(requests));
  supervise_engine(
      guarded, host, preview,
      [&seams](std::shared_ptr<EngineHost> run_host, const EnginePreview& parts, EngineRequests& reqs) {
        engine_loop(std::move(run_host), parts, reqs, seams);
      },
      [] { return true; });
  std::terminate();  // `again` never ends the supervision
}

}  // namespace quorrel
