#pragma once
// Between the shell and the engine: the start of the engine thread, the engine's view of
// the running application (folders, resources, settings, clock), and the small helpers for
// resources, the training folder and the debug-dump request.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "quorrel/core/clock.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/engine/engine_host.hpp"
#include "quorrel/engine/engine_loop.hpp"
#include "quorrel/app/shell/framework_paths.hpp"
#include "quorrel/framework/app.hpp"

namespace quorrel {

// The file `relative` in the resource folder when something exists there (links followed;
// a folder counts too), else `fallback` unchanged and unchecked. Without a fallback the
// missing file's place in the resource folder, so that an error names where it was looked for.
std::filesystem::path resolve_resource(const framework::AppHandle& app, std::string_view relative,
                                       std::filesystem::path fallback);

// The folder "training" in the application data folder (not created); an error when the
// path resolver has no data folder.
Result<std::filesystem::path> training_dir(const framework::AppHandle& app);

// Takes a waiting debug-dump request: a regular file "dump" in the log folder, deleted here
// (a file that cannot be deleted yields its one dump all the same, and no more). Answers the
// folder "dump-{unix seconds}" in the log folder, which the caller creates.
std::optional<std::filesystem::path> take_dump_request(const framework::AppHandle& app);

// The engine's view of the running application.
class FrameworkEngineHost final : public EngineHost {
 public:
  explicit FrameworkEngineHost(framework::AppHandle app, Clock& clock = system_clock());

  SharedSettings& settings() override;
  const AppPaths& paths() const override { return paths_; }
  std::filesystem::path resolve_resource(std::string_view relative,
                                         const std::filesystem::path& fallback) const override;
  std::string package_version() const override;
  void offer_share(const std::string& install_id, std::span<const uint8_t> rgba, uint32_t width,
                   uint32_t height) override;
  void boost_thread_priority() override;
  Clock& clock() override { return clock_; }
  bool dump_pending() override;
  std::optional<std::filesystem::path> take_dump_request() override;

 private:
  framework::AppHandle app_;
  FrameworkAppPaths paths_;
  Clock& clock_;
};

// How the set-up step starts the engine thread, when registered as a shared state before
// the application is built (tests): the engine's seams, or no engine thread at all.
struct EngineThreadOptions {
  bool start = true;
  EngineSeams seams;
};

// Connects the shared PreviewState to a new engine-request channel and starts the thread
// "quorrel-engine" running the supervised engine; the thread is never joined. A thread that
// cannot be started throws std::runtime_error("engine thread: ...").
void start_engine_thread(const framework::AppHandle& app);

}  // namespace quorrel
