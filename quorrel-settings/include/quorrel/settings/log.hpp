#pragma once
// The program's log file "quorrel.log" in the application log folder: one line per
// message, "[HH:MM:SS] message", the time of day being UTC plus a fixed two hours. Logging
// never fails towards its callers; before init_log has run, log_line does nothing.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "quorrel/settings/app_paths.hpp"
#include "quorrel/core/clock.hpp"

namespace quorrel {

// One log file. The program uses the process-wide one through the free functions below;
// tests make their own with a clock they control.
class LogFile {
 public:
  explicit LogFile(Clock& clock) : clock_(clock) {}

  // Creates the log folder, moves a log larger than 2,000,000 bytes to "quorrel.old.log",
  // records the path (the first recorded path stays) and writes the start line
  // "Quorrel {version} gestartet". Answers whether a path is recorded.
  bool init(const AppPaths& paths, std::string_view version);

  // Appends "[HH:MM:SS] text\n"; the file is opened and closed for every line.
  void line(std::string_view text);

  bool active() const;
  std::filesystem::path path() const;

 private:
  Clock& clock_;
  // Written once under mutex_ before `set_` is published; read without the lock afterwards.
  std::filesystem::path path_;
  std::atomic<bool> set_{false};
  std::mutex mutex_;
};

// "[HH:MM:SS]" for a wall-clock time: UTC plus two hours, whole seconds, a time before
// 1970 counting as 1970-01-01 00:00:00.
std::string log_time_stamp(Clock::WallTime time);

// Prepares the process-wide log (see LogFile::init) and, once a path is recorded, makes
// log_panic the report of every thread's unexpected failure: of threads started through
// spawn_named, and through a terminate handler of every other thread too (a failure that
// escapes a plain std::thread is logged before the process ends).
void init_log(const AppPaths& paths, std::string_view version);

// Appends one line to the process-wide log.
void log_line(std::string_view text);

// Writes "PANIC in Thread '{name}': {description}". An unnamed thread is "?", the process's
// main thread "main".
void log_panic(std::string_view thread_name, std::string_view description);

// Raises an unexpected failure. Its text names where it was raised ("file:line:column",
// then the message on the next line), which the failure report carries into the log.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace quorrel
