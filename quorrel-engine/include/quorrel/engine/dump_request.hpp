#pragma once
// The debug-dump request: a regular file named "dump" in the log folder asks for one dump
// of the engine's images. Each file yields one dump. A file that cannot be deleted is
// remembered as taken, so it neither keeps the camera on nor asks for a dump every frame;
// it counts again only after it has gone away and come back.
#include <filesystem>
#include <mutex>
#include <optional>

#include "quorrel/core/clock.hpp"

namespace quorrel {

class DumpTrigger {
 public:
  // A request file waits in `log_dir` (no folder: nothing waits).
  bool pending(const std::optional<std::filesystem::path>& log_dir);

  // Takes the waiting request: deletes the file (a failed deletion is remembered) and
  // answers `log_dir` joined with "dump-" and the Unix seconds of `now`; the folder is not
  // created. Nothing when no request waits.
  std::optional<std::filesystem::path> take(const std::optional<std::filesystem::path>& log_dir,
                                            Clock::WallTime now);

 private:
  // The request file as it was when it was taken but could not be deleted.
  struct Stuck {
    std::filesystem::path path;
    std::filesystem::file_time_type written;
  };
  bool waiting(const std::filesystem::path& file);

  std::mutex mutex_;
  std::optional<Stuck> stuck_;  // guarded by mutex_
};

// The folder name of a dump taken at `now`: "dump-" and the whole Unix seconds (0 before 1970).
std::filesystem::path dump_folder(const std::filesystem::path& log_dir, Clock::WallTime now);

}  // namespace quorrel
