/*
 * Starts the engine thread and supplies FrameworkEngineHost, the engine's access to the app:
 * settings, resources, version, sharing, thread priority, and dump requests. start_engine_thread
 * puts the sending end of a camera-info request channel into PreviewState, then runs
 * run_engine_supervised with the receiving end on a detached thread. Both the free
 * take_dump_request and the host's methods go through the single process-wide DumpTrigger.
 */
#include "quorrel/app/shell/engine_start.hpp"

#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "quorrel/app/online/sharer.hpp"
#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/app/shell/thread_priority.hpp"
#include "quorrel/core/thread.hpp"
#include "quorrel/engine/dump_request.hpp"
#include "quorrel/engine/engine_supervisor.hpp"
#include "quorrel/engine/preview_state.hpp"

namespace quorrel {

namespace fs = std::filesystem;

namespace {

// One trigger for the process: a request file that could not be deleted is remembered
// whoever asks. Never destroyed: the engine thread, which is never joined, may still use
// it while the process ends.
DumpTrigger& process_dump_trigger() {
  static DumpTrigger* trigger = new DumpTrigger;
  return *trigger;
}

// Any error from app_log_dir becomes nullopt, so the trigger is then called with no log folder.
std::optional<fs::path> log_dir(const framework::AppHandle& app) {
  auto dir = app.path().app_log_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace

// Uses the fallback when resolution fails or the resolved path does not exist. With an empty
// fallback the resolved path is returned even if it does not exist. A status error counts as not
// existing.
fs::path resolve_resource(const framework::AppHandle& app, std::string_view relative, fs::path fallback) {
  auto resolved = app.path().resolve_resource(fs::path(relative));
  if (!resolved) return fallback;
  std::error_code error;
  if (fs::exists(fs::status(*resolved, error)) || fallback.empty()) return *resolved;
  return fallback;
}

Result<fs::path> training_dir(const framework::AppHandle& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / "training";
}

std::optional<fs::path> take_dump_request(const framework::AppHandle& app) {
  return process_dump_trigger().take(log_dir(app), std::chrono::system_clock::now());
}

FrameworkEngineHost::FrameworkEngineHost(framework::AppHandle app, Clock& clock)
    : app_(app), paths_(std::move(app)), clock_(clock) {}

SharedSettings& FrameworkEngineHost::settings() { return app_.state<SharedSettings>(); }

fs::path FrameworkEngineHost::resolve_resource(std::string_view relative, const fs::path& fallback) const {
  return quorrel::resolve_resource(app_, relative, fallback);
}

std::string FrameworkEngineHost::package_version() const { return std::string(kVersion); }

void FrameworkEngineHost::offer_share(const std::string& install_id, std::span<const uint8_t> rgba, uint32_t width,
                                      uint32_t height) {
  // Without a Sharer state the offer is dropped without notice.
  if (Sharer* sharer = app_.try_state<Sharer>()) sharer->offer(install_id, rgba, width, height);
}

void FrameworkEngineHost::boost_thread_priority() { quorrel::boost_thread_priority(); }

bool FrameworkEngineHost::dump_pending() { return process_dump_trigger().pending(log_dir(app_)); }

std::optional<fs::path> FrameworkEngineHost::take_dump_request() {
  // Same trigger as the free take_dump_request, but the time comes from the injected clock rather
  // than system_clock.
  return process_dump_trigger().take(log_dir(app_), clock_.wall_now());
}

void start_engine_thread(const framework::AppHandle& app) {
  EngineSeams seams;
  // With options present and start false, nothing is set up, not even the channel. Without
  // options, default seams are used.
  if (const auto* options = app.try_state<EngineThreadOptions>()) {
    if (!options->start) return;
    seams = options->seams;
  }
  PreviewState& preview = app.state<PreviewState>();
  auto [sender, receiver] = make_channel<CameraInfoRequest>();
  // The sender goes into PreviewState before the thread exists, so requests made early wait in the
  // channel.
  preview.put_engine_requests(std::move(sender));
  EnginePreview parts = EnginePreview::of(preview);
  auto host = std::make_shared<FrameworkEngineHost>(app);
  std::thread thread;
  try {
    thread = spawn_named("quorrel-engine", [receiver = std::make_shared<Receiver<CameraInfoRequest>>(
                                                std::move(receiver)),
                                            host = std::move(host), parts = std::move(parts),
                                            seams = std::move(seams)]() mutable {
      run_engine_supervised(std::move(*receiver), std::move(host), std::move(parts), std::move(seams));
    });
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string("engine thread: ") + error.what());
  }
  // The thread is never joined, which is why the dump trigger it uses is never destroyed.
  thread.detach();
}

}  // namespace quorrel
