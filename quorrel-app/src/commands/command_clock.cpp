/*
 * Commands use an injected CommandClock's clock when one is set, and the system clock otherwise.
 */
#include "quorrel/app/commands/command_clock.hpp"

namespace quorrel {

Clock& command_clock(const framework::AppHandle& app) {
  if (const auto* injected = app.try_state<CommandClock>(); injected && injected->clock) return *injected->clock;
  return system_clock();
}

}  // namespace quorrel
