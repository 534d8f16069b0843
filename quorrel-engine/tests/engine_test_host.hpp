#pragma once
// An engine host over temporary folders, and a clock for driving the engine pass by pass.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "quorrel/core/clock.hpp"
#include "quorrel/engine/engine_host.hpp"
#include "quorrel/settings/log.hpp"
#include "quorrel/settings/settings_file.hpp"
#include "quorrel/testing/temp_dir.hpp"

namespace quorrel::testing {

// Time moves only when told to or when the engine sleeps. A timed wait first waits for
// real (other threads, such as the capture thread, may be about to answer), at most
// `real_wait`; when its condition still does not hold, the whole wait passes at once.
class PassClock final : public Clock {
 public:
  Instant now() override {
    std::lock_guard lock(mutex_);
    return Instant{} + std::chrono::hours(1) + elapsed_;
  }
  WallTime wall_now() override {
    std::lock_guard lock(mutex_);
    return WallTime{} + std::chrono::seconds(1'750'000'000) +
           std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }
  void sleep_for(Duration d) override { advance(d); }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                const std::function<bool()>& pred) override {
    if (cv.wait_for(lock, std::min<Duration>(d, real_wait.load()), pred)) return true;
    advance(d);
    return pred();
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
  }

  std::atomic<Duration> real_wait{std::chrono::seconds(5)};

 private:
  std::mutex mutex_;
  Duration elapsed_{0};
};

class TestHost final : public EngineHost {
 public:
  explicit TestHost(const std::filesystem::path& root, std::filesystem::path vcam_library = {})
      : paths_(root / "data", root / "logs"), shared_(AppState{}), vcam_library_(std::move(vcam_library)) {
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "logs");
  }

  SharedSettings& settings() override { return shared_; }
  const AppPaths& paths() const override { return paths_; }
  std::filesystem::path resolve_resource(std::string_view relative,
                                         const std::filesystem::path& fallback) const override {
    if (!vcam_library_.empty() && relative == vcam_library_.filename().string()) return vcam_library_;
    return fallback;
  }
  std::string package_version() const override { return "0.14.22"; }
  void offer_share(const std::string&, std::span<const uint8_t>, uint32_t, uint32_t) override {}
  void boost_thread_priority() override { boosts.fetch_add(1); }
  Clock& clock() override { return clock_; }

  PassClock& pass_clock() { return clock_; }
  std::atomic<int> boosts{0};

 private:
  FixedAppPaths paths_;
  SharedSettings shared_;
  std::filesystem::path vcam_library_;
  PassClock clock_;
};

// The process-wide log, in a folder of its own for the whole test process; a LogTail sees
// the lines written after it was made.
inline const std::filesystem::path& process_log_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorrel-engine-log-XXXXXX").string();
    std::filesystem::path made = ::mkdtemp(pattern.data());
    init_log(FixedAppPaths{std::nullopt, made}, "0.14.22");
    return made;
  }();
  return dir;
}

class LogTail {
 public:
  LogTail() : file_(process_log_dir() / "quorrel.log") {
    std::error_code ec;
    offset_ = std::filesystem::file_size(file_, ec);
    if (ec) offset_ = 0;
  }
  // The messages since the tail was made, without their time stamps.
  std::vector<std::string> lines() const {
    const std::string all = read_file(file_);
    std::vector<std::string> out;
    std::istringstream in(all.size() > offset_ ? all.substr(offset_) : std::string());
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 11 ? line.substr(11) : line);
    return out;
  }
  bool has(std::string_view text) const {
    for (const auto& line : lines())
      if (line == text) return true;
    return false;
  }
  bool has_prefix(std::string_view text) const {
    for (const auto& line : lines())
      if (line.starts_with(text)) return true;
    return false;
  }
  int count_prefix(std::string_view text) const {
    int n = 0;
    for (const auto& line : lines()) n += line.starts_with(text) ? 1 : 0;
    return n;
  }
  std::string text() const {
    std::string all;
    for (const auto& line : lines()) all += line + "\n";
    return all;
  }

 private:
  std::filesystem::path file_;
  std::uintmax_t offset_ = 0;
};

}  // namespace quorrel::testing
