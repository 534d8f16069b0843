/*
 * Turns a file named "dump" in the log folder into a one-shot request for a debug dump. take
 * removes the file and returns a new folder name built from the wall time. When the file cannot be
 * removed, stuck_ keeps its path and write time, so the same file is not taken again until it
 * disappears or is rewritten. The mutex keeps pending and take consistent with each other.
 */
#include "quorrel/engine/dump_request.hpp"

#include <chrono>
#include <string>
#include <system_error>

namespace quorrel {

namespace fs = std::filesystem;

fs::path dump_folder(const fs::path& log_dir, Clock::WallTime now) {
  // A time before the epoch is clamped to 0, which gives "dump-0".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return log_dir / ("dump-" + std::to_string(seconds < 0 ? 0 : seconds));
}

bool DumpTrigger::waiting(const fs::path& file) {
  std::error_code ec;
  const bool regular = fs::is_regular_file(file, ec);
  if (!regular) {
    if (stuck_ && stuck_->path == file) stuck_.reset();  // gone: a new file counts again
    return false;
  }
  if (stuck_ && stuck_->path == file) {
    const auto written = fs::last_write_time(file, ec);
    // A write time that cannot be read counts as unchanged, so a stuck file does not fire on every
    // pass.
    if (ec || written == stuck_->written) return false;
    stuck_.reset();  // written anew since: a new request
  }
  return true;
}

bool DumpTrigger::pending(const std::optional<fs::path>& log_dir) {
  if (!log_dir) return false;
  std::lock_guard lock(mutex_);
  return waiting(*log_dir / "dump");
}

std::optional<fs::path> DumpTrigger::take(const std::optional<fs::path>& log_dir, Clock::WallTime now) {
  if (!log_dir) return std::nullopt;
  std::lock_guard lock(mutex_);
  const fs::path file = *log_dir / "dump";
  if (!waiting(file)) return std::nullopt;
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  // The dump is still returned when removal fails; stuck_ only stops the same file from triggering
  // again.
  if (!fs::remove(file, ec) || ec) stuck_ = Stuck{file, written};
  return dump_folder(*log_dir, now);
}

}  // namespace quorrel
