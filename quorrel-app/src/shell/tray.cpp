/*
 * Builds the tray icon and its menu, and handles clicks on that menu. create_tray builds a menu
 * without an update entry and registers the icon under kTrayId. show_update_in_tray later finds
 * the icon by that same id and replaces its menu with one rebuilt with the update entry on top.
 * Clicks come back to on_tray_menu_event as entry ids, so those ids must match the ones
 * build_tray_menu gives the entries.
 */
#include "quorrel/app/shell/tray.hpp"

#include <stdexcept>

#include "quorrel/app/online/updates.hpp"
#include "quorrel/app/shell/startup.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel {

namespace {

constexpr std::string_view kUpdateEntry = "update";
constexpr std::string_view kShowEntry = "show";
constexpr std::string_view kQuitEntry = "quit";

}  // namespace

framework::Result<void> create_tray(const framework::AppHandle& app) {
  // No version is known yet, so the menu starts with only the show and quit entries; the update
  // entry appears once show_update_in_tray rebuilds the menu.
  auto menu = build_tray_menu(app, std::nullopt);
  if (!menu) return std::unexpected(menu.error());
  const auto& icon = app.default_window_icon();
  // The configuration always carries the icon; without it the build itself is broken.
  if (!icon) throw std::logic_error("app icon is bundled");
  framework::TrayIconConfig tray;
  tray.id = std::string(kTrayId);
  tray.icon = *icon;
  tray.tooltip = "Quorrel";
  tray.menu = std::move(*menu);
  tray.on_menu_event = on_tray_menu_event;
  return app.add_tray_icon(std::move(tray));
}

framework::Result<framework::Menu> build_tray_menu(const framework::AppHandle& app,
                                                   const std::optional<std::string>& version) {
  (void)app;
  framework::Menu menu;
  if (version) {
    if (auto added = menu.append_entry(std::string(kUpdateEntry), "⬆ Update auf v" + *version + " installieren"); !added) {
      return std::unexpected(added.error());
    }
    menu.append_separator();
  }
  if (auto added = menu.append_entry(std::string(kShowEntry), "Einstellungen öffnen"); !added) {
    return std::unexpected(added.error());
  }
  if (auto added = menu.append_entry(std::string(kQuitEntry), "Beenden"); !added) return std::unexpected(added.error());
  return menu;
}

void on_tray_menu_event(framework::AppHandle& app, const framework::TrayMenuEvent& event) {
  // Any id that matches none of the three entries is ignored.
  if (event.item_id == kUpdateEntry) {
    // The main thread must not wait for a download.
    if (auto started = app.spawn([handle = app] { install_from_tray(handle); }); !started) {
      log_line("Update konnte nicht gestartet werden: " + started.error());
    }
  } else if (event.item_id == kShowEntry) {
    show_main_window(app);
  } else if (event.item_id == kQuitEntry) {
    app.exit(0);
  }
}

void install_from_tray(const framework::AppHandle& app) {
  (void)install_update(app, [app] { app.restart(); });
}

void show_update_in_tray(const framework::AppHandle& app, const UpdateInfo& info) {
  auto tray = app.tray_by_id(kTrayId);
  if (!tray) return;
  // If the menu cannot be rebuilt, the old menu stays, but the tooltip below still announces the
  // update.
  if (auto menu = build_tray_menu(app, info.version)) (void)tray->set_menu(std::move(*menu));
  (void)tray->set_tooltip("Quorrel – Update v" + info.version + " verfügbar");
}

}  // namespace quorrel
