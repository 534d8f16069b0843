#include "quorrel/engine/clock_wait.hpp"

#include <algorithm>
#include <chrono>

namespace quorrel {
namespace {

using namespace std::chrono_literals;

// Longest real-time sleep between two looks at the clock while a wait runs: a ManualClock
// moved by a test is noticed this soon; the real clock wakes on the event anyway.
constexpr auto kClockCheck = 20ms;

}  // namespace

bool wait_until(Clock& clock, Clock::Instant deadline, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                const std::function<bool()>& done) {
  while (!done()) {
    const Clock::Duration left = deadline - clock.now();
    if (left <= Clock::Duration::zero()) return false;
    cv.wait_for(lock, std::min<Clock::Duration>(left, kClockCheck));
  }
  return true;
}

}  // namespace quorrel
