#pragma once
#include "quorrel/core/clock.hpp"
#include "quorrel/framework/app.hpp"

namespace quorrel {

// The clock behind the commands' timed waits. Registered as a shared state only where the
// real clock must be replaced (tests); without it the commands use the system clock.
struct CommandClock {
  Clock* clock = nullptr;
};

Clock& command_clock(const framework::AppHandle& app);

}  // namespace quorrel
