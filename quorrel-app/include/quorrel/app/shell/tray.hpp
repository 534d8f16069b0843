#pragma once
// The tray icon "quorrel-tray" and its menu: back to the settings window, end the program,
// and once an update is known, install it.
#include <optional>
#include <string>
#include <string_view>

#include "quorrel/app/online/update_state.hpp"
#include "quorrel/framework/app.hpp"

namespace quorrel {

inline constexpr std::string_view kTrayId = "quorrel-tray";

// Creates the icon with the program's window icon, the tooltip "Quorrel" and the menu
// without an update. Called once by the set-up step, which fails on an error.
framework::Result<void> create_tray(const framework::AppHandle& app);

// With a version: "⬆ Update auf v{version} installieren", a separator, then
// "Einstellungen öffnen" and "Beenden"; without one only the last two.
framework::Result<framework::Menu> build_tray_menu(const framework::AppHandle& app,
                                                   const std::optional<std::string>& version);

// The menu handler, on the main thread: "update" starts the installation as a task,
// "show" shows the window, "quit" ends the program with exit code 0.
void on_tray_menu_event(framework::AppHandle& app, const framework::TrayMenuEvent& event);

// The task behind the "update" entry: the installation's result is dropped.
void install_from_tray(const framework::AppHandle& app);

// Puts the update entry into the tray menu and "Quorrel – Update v{version} verfügbar"
// into its tooltip; does nothing while there is no tray icon. Failures are ignored, and
// the tooltip changes even when the menu could not be built.
void show_update_in_tray(const framework::AppHandle& app, const UpdateInfo& info);

}  // namespace quorrel
