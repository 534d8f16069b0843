#pragma once
// Update checks, their announcement and the installation, over the framework's updater.
// Checks run once at start, every 30 minutes and whenever the settings page asks; a newly
// found version is announced once (tray menu and tooltip, the page's event).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorrel/app/online/update_state.hpp"
#include "quorrel/core/clock.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/framework/app.hpp"

namespace quorrel {

inline constexpr std::string_view kUpdateAvailableEvent = "quorrel://update-available";

// Asks the updater once and records the outcome; a failed check is reported in "error"
// of the answer, never as a failure.
UpdateStatus check_for_updates(const framework::AppHandle& app);

// Stores the update; a version not seen before goes to the tray and the page's event.
void notify_update_available(const framework::AppHandle& app, UpdateInfo info);

UpdateStatus update_status(const framework::AppHandle& app);
std::optional<UpdateInfo> pending_update(const UpdateState& state);

// The update task: the first check, the main window shown once it ended or 1.2 s passed
// (unless an argument is exactly "--minimized"), then a check 30 minutes after the end of
// the previous one, for as long as `keep_going` answers true (for ever in the program).
void run_update_checks(const framework::AppHandle& app, Clock& clock, const std::vector<std::string>& args,
                       const std::function<bool()>& keep_going = [] { return true; });

// Installs the newest release after a fresh check; one installation at a time (a second
// request succeeds at once and does nothing). After a successful installation `restart`
// runs (the framework's restart in the program; it does not return there).
Result<void> install_update(const framework::AppHandle& app, const std::function<void()>& restart);

}  // namespace quorrel
