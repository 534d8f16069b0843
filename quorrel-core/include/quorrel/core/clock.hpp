#pragma once
// Time as the engine and the shell see it. Production code uses system_clock(); tests
// hand in a ManualClock so that timed waits (1.5 s, 10 s, 0.5 s, ...) run instantly and
// deterministically.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quorrel {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual WallTime wall_now() = 0;
  virtual void sleep_for(Duration d) = 0;
  // Waits on cv until pred() holds or d has passed; answers pred() at the end.
  virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                        const std::function<bool()>& pred) = 0;
};

// The real clocks.
Clock& system_clock();

// A clock that moves only when told to: sleeping advances it at once, a timed wait whose
// condition does not hold advances it by the whole wait.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime{});
  Instant now() override;
  WallTime wall_now() override;
  void sleep_for(Duration d) override;
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                const std::function<bool()>& pred) override;
  void advance(Duration d);

 private:
  std::mutex mutex_;
  Duration elapsed_{0};
  WallTime wall_start_;
};

}  // namespace quorrel
