#pragma once
// Timed waits of the engine's threads on a condition variable, bounded on the injectable
// clock.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "quorrel/core/clock.hpp"

namespace quorrel {

// Waits on `cv` until `done()` or until `clock` reaches `deadline`; answers done(). The
// wait sleeps in short real-time slices between two looks at the clock, so a ManualClock
// moved by a test is noticed soon, while a clock that nobody moves never ends it.
bool wait_until(Clock& clock, Clock::Instant deadline, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                const std::function<bool()>& done);

}  // namespace quorrel
