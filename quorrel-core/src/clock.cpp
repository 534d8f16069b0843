/*
 * Supplies two clocks behind one interface: the real one forwards to steady_clock, system_clock,
 * sleep and condition-variable waits, while ManualClock keeps an elapsed duration under its mutex
 * that moves only when sleep_for or wait_for advance it, and reports both kinds of time from it.
 */
#include "quorrel/core/clock.hpp"

#include <thread>

namespace quorrel {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                const std::function<bool()>& pred) override {
    return cv.wait_for(lock, d, pred);
  }
};

}  // namespace

// Never destroyed: detached threads (the update task, the engine) may still sleep on it
// while the process's static objects are torn down.
Clock& system_clock() {
  static SystemClock* clock = new SystemClock;
  return *clock;
}

ManualClock::ManualClock(WallTime wall_start) : wall_start_(wall_start) {}

Clock::Instant ManualClock::now() {
  std::lock_guard lock(mutex_);
  return Instant{} + elapsed_;
}

Clock::WallTime ManualClock::wall_now() {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

void ManualClock::sleep_for(Duration d) { advance(d); }

bool ManualClock::wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, Duration d,
                           const std::function<bool()>& pred) {
  // Never blocks and never touches the cv or lock: a predicate already true returns at once;
  // otherwise the whole timeout elapses and the predicate is asked once more.
  if (pred()) return true;
  advance(d);
  return pred();
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  elapsed_ += d;
}

}  // namespace quorrel
