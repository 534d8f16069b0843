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
#include "quorrel/engine/library_loader.hpp"
#include "frame_pipeline_support.hpp"

namespace quorrel::testing {

// Time moves only when told to or when the engine sleeps. A timed wait first waits for
// real (other threads, such as the capture thread, may be about to answer), at most
// `real_wait`; when its condition still does not hold, the whole wait passes at once.
class PassClock final : public Clock {
 public:
  Instant now() override {
    std::lock_guard lock(mutex_);
    elapsed_ += tick.load();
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
  // Every look at the clock moves it on by this much: work takes time.
  std::atomic<Duration> tick{Duration::zero()};

 private:
  std::mutex mutex_;
  Duration elapsed_{0};
};

// The pipeline tests' host with a clock for driving the engine pass by pass.
class TestHost final : public FakeHost {
 public:
  Clock& clock() override { return clock_; }
  void boost_thread_priority() override { boosts.fetch_add(1); }
  PassClock& pass_clock() { return clock_; }

  // The stand-in virtual-camera library, where the program looks for it.
  void install_vcam(const std::filesystem::path& library) {
    std::filesystem::copy_file(library, resources() / std::string(vcam_library_file_name()),
                               std::filesystem::copy_options::overwrite_existing);
  }

  std::atomic<int> boosts{0};

 private:
  PassClock clock_;
};

// The lines the process log gained since the tail was made.
class LogTail {
 public:
  std::vector<std::string> lines() const { return capture_.lines(); }
  bool has(std::string_view text) const {
    for (const auto& line : lines())
      if (line == text) return true;
    return false;
  }
  bool has_prefix(std::string_view text) const { return count_prefix(text) > 0; }
  int count_prefix(std::string_view text) const { return static_cast<int>(capture_.lines_starting(text).size()); }
  int count_ending(std::string_view text) const {
    int n = 0;
    for (const auto& line : lines()) n += line.ends_with(text) ? 1 : 0;
    return n;
  }
  std::string text() const {
    std::string all;
    for (const auto& line : lines()) all += line + "\n";
    return all;
  }

 private:
  LogCapture capture_;
};

}  // namespace quorrel::testing
