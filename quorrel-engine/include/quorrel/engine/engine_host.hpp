#pragma once
// What the engine needs of the application around it. The shell implements this over the
// desktop framework (its path resolver, its managed states, the sharer); tests implement
// it over temporary folders. The engine never sees the shell, its commands or the framework.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorrel/core/clock.hpp"
#include "quorrel/engine/dump_request.hpp"
#include "quorrel/settings/app_paths.hpp"
#include "quorrel/settings/settings_file.hpp"

namespace quorrel {

class EngineHost {
 public:
  virtual ~EngineHost() = default;

  // The settings record behind its one mutex, and the folders its file and the log live in.
  virtual SharedSettings& settings() = 0;
  virtual const AppPaths& paths() const = 0;

  // `relative` inside the resource folder when a file exists there, else `fallback` unchanged;
  // with an empty fallback, the missing file's place in the resource folder.
  virtual std::filesystem::path resolve_resource(std::string_view relative,
                                                 const std::filesystem::path& fallback) const = 0;

  // The program's version as text ("0.14.22").
  virtual std::string package_version() const = 0;

  // Hands an RGBA picture to the training-image sharing; never blocks, may drop it.
  virtual void offer_share(const std::string& install_id, std::span<const uint8_t> rgba, uint32_t width,
                           uint32_t height) = 0;

  // The folder "training" in the application data folder (not created); an error when
  // there is no data folder.
  virtual Result<std::filesystem::path> training_dir() const;

  // Raises the calling thread's scheduling class; every failure is ignored.
  virtual void boost_thread_priority() = 0;

  // Time for every timed rule of the engine.
  virtual Clock& clock() = 0;

  // A debug dump is asked for: a request file "dump" waits in the log folder.
  virtual bool dump_pending() { return dump_trigger_.pending(paths().app_log_dir()); }

  // Takes the waiting request (each file yields one dump) and answers the folder
  // "dump-{unix seconds}" in the log folder, which the caller creates; nothing when none waits.
  virtual std::optional<std::filesystem::path> take_dump_request() {
    return dump_trigger_.take(paths().app_log_dir(), clock().wall_now());
  }

 private:
  DumpTrigger dump_trigger_;
};

}  // namespace quorrel
