#pragma once
// The tray icon "quorrel-tray" and its menu.
#include "quorrel/app/online/update_state.hpp"
#include "quorrel/framework/app.hpp"

namespace quorrel {

inline constexpr std::string_view kTrayId = "quorrel-tray";

// Puts the update entry into the tray menu and "Quorrel – Update v{version} verfügbar"
// into its tooltip; does nothing while there is no tray icon. Failures are ignored.
void show_update_in_tray(const framework::AppHandle& app, const UpdateInfo& info);

}  // namespace quorrel
