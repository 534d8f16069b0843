#pragma once
// The body of the engine thread "quorrel-engine": runs the engine loop and, when a run
// fails unexpectedly (an exception unwinds it), reports that where the settings page sees
// it, waits a second and starts the loop again from the beginning. The program never
// loses its engine while it runs.
#include <functional>
#include <memory>

#include "quorrel/core/channel.hpp"
#include "quorrel/engine/engine_host.hpp"
#include "quorrel/engine/engine_loop.hpp"
#include "quorrel/engine/preview_state.hpp"

namespace quorrel {

inline constexpr const char* kEngineRestartLog = "Engine nach Panic neu gestartet";
inline constexpr const char* kEngineRestartError = "Interner Fehler – Kamera wird neu gestartet";

// One run of the loop with the run's own copy of the host handle.
using EngineRunBody = std::function<void(std::shared_ptr<EngineHost> host, const EnginePreview& preview,
                                         EngineRequests& requests)>;

// Runs `body` again and again while `again()` holds (checked after each run and its
// pause). A run that throws is reported through the thread-failure hook (its text with the
// thread's name), then "Engine nach Panic neu gestartet" is logged, the preview error set
// and camera_running cleared. Every run is followed by a one-second sleep on the host's clock.
void supervise_engine(EngineRequests& requests, const std::shared_ptr<EngineHost>& host, const EnginePreview& preview,
                      const EngineRunBody& body, const std::function<bool()>& again);

// The thread body: supervises engine_loop for ever.
[[noreturn]] void run_engine_supervised(Receiver<CameraInfoRequest> requests, std::shared_ptr<EngineHost> host,
                                        EnginePreview preview, EngineSeams seams = {});

}  // namespace quorrel
