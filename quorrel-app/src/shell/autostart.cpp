/*
 * Turns start-with-the-session on or off through the framework's Autostart state, and fails with a
 * message when the app has no such state registered.
 */
#include "quorrel/app/shell/autostart.hpp"

#include "quorrel/framework/autostart.hpp"

namespace quorrel {

Result<void> apply_autostart(const framework::AppHandle& app, bool enabled) {
  const auto* manager = app.try_state<framework::Autostart>();
  if (manager == nullptr) return fail("start with the session is not available");
  return enabled ? manager->enable() : manager->disable();
}

}  // namespace quorrel
