#include "quorrel/settings/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "quorrel/core/file_io.hpp"
#include "quorrel/core/thread.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kRotateAbove = 2'000'000;

// Static initialisation runs on the process's main thread.
const std::thread::id g_main_thread = std::this_thread::get_id();

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Never destroyed: threads that are never joined (the engine) may still write a line while
// the process's static objects are torn down.
LogFile& process_log() {
  static LogFile* log = new LogFile(system_clock());
  return *log;
}

// An exception that escapes a thread we did not start through spawn_named (a plain
// std::thread, a library's thread) or escapes main ends the process through terminate: it
// gets the same report first.
[[noreturn]] void report_and_abort() {
  static thread_local bool reporting = false;
  if (!reporting) {
    reporting = true;
    try {
      report_thread_failure(std::current_exception() ? current_exception_text()
                                                     : std::string("terminate called without an active exception"));
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

std::string log_time_stamp(Clock::WallTime time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  const uint64_t secs = since_epoch < 0 ? 0 : static_cast<uint64_t>(since_epoch);
  const uint64_t hour = (secs / 3600 + 2) % 24;
  const uint64_t minute = (secs / 60) % 60;
  const uint64_t second = secs % 60;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "[%02u:%02u:%02u]", static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                static_cast<unsigned>(second));
  return buffer;
}

bool LogFile::init(const AppPaths& paths, std::string_view version) {
  const auto folder = paths.app_log_dir();
  if (!folder) return active();
  std::error_code ignored;
  fs::create_directories(*folder, ignored);
  const fs::path file = *folder / "quorrel.log";
  std::error_code size_error;
  const uintmax_t size = fs::file_size(file, size_error);
  if (!size_error && size > kRotateAbove) fs::rename(file, *folder / "quorrel.old.log", ignored);
  {
    std::lock_guard lock(mutex_);
    if (!set_.load(std::memory_order_relaxed)) {
      path_ = file;
      set_.store(true, std::memory_order_release);
    }
  }
  line("Quorrel " + std::string(version) + " gestartet");
  return true;
}

bool LogFile::active() const { return set_.load(std::memory_order_acquire); }

fs::path LogFile::path() const { return active() ? path_ : fs::path(); }

void LogFile::line(std::string_view text) {
  if (!set_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  // Binary append: every write goes to the end, and a line ends in a bare line feed everywhere.
  std::FILE* file = open_file(path_, "ab");
  if (file == nullptr) return;
  std::string out = log_time_stamp(clock_.wall_now());
  out.reserve(out.size() + text.size() + 2);
  out += ' ';
  out += text;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), file);
  std::fclose(file);
}

void init_log(const AppPaths& paths, std::string_view version) {
  if (!process_log().init(paths, version)) return;
  set_thread_failure_hook([](std::string_view name, std::string_view what) { log_panic(name, what); });
  std::set_terminate(report_and_abort);
}

void log_line(std::string_view text) { process_log().line(text); }

void log_panic(std::string_view thread_name, std::string_view description) {
  std::string name(thread_name);
  if (name.empty() || name == "<unnamed>") name = is_main_thread() ? "main" : "?";
  log_line("PANIC in Thread '" + name + "': " + std::string(description));
}

void panic(std::string_view message, std::source_location where) {
  throw std::logic_error(std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                         std::to_string(where.column()) + "\n" + std::string(message));
}

}  // namespace quorrel
