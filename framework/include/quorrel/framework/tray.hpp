#pragma once
// Tray icons with a menu, and the file dialog. Menus are plain values: any thread may build
// one; the backend turns it into the platform's menu on the event-loop thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/framework/config.hpp"
#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

class AppCore;
class AppHandle;

struct MenuItem {
  enum class Kind { Entry, Separator };
  Kind kind = Kind::Entry;
  // Entries only: the id the menu handler receives, the text shown.
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

class Menu {
 public:
  // Refuses an empty id, an id the menu already holds and a text that is not UTF-8.
  Result<void> append_entry(std::string id, std::string text, bool enabled = true,
                            std::optional<std::string> accelerator = std::nullopt);
  void append_separator();

  const std::vector<MenuItem>& items() const { return items_; }
  friend bool operator==(const Menu&, const Menu&) = default;

 private:
  std::vector<MenuItem> items_;
};

struct TrayMenuEvent {
  std::string tray_id;
  std::string item_id;
};

// Runs on the event-loop thread when the user chooses an entry of the icon's menu.
using TrayMenuHandler = std::function<void(AppHandle& app, const TrayMenuEvent& event)>;

// One icon of the notification area. Clicking it opens its menu.
struct TrayIconConfig {
  std::string id;
  Icon icon;
  std::string tooltip;
  Menu menu;
  TrayMenuHandler on_menu_event;
};

// What the backend reports of one icon.
struct TrayState {
  std::string id;
  std::string tooltip;
  Menu menu;
  // The icon is shown in the notification area (or by the backend's fallback).
  bool active = false;
};

// A tray icon by its id. Usable from any thread: changes are carried out by the event loop
// in the order they were asked for; each answers an error only when the icon is gone.
class TrayHandle {
 public:
  TrayHandle(std::shared_ptr<AppCore> core, std::string id);

  const std::string& id() const { return id_; }
  Result<void> set_menu(Menu menu) const;
  Result<void> set_tooltip(std::string tooltip) const;
  // Waits for the event loop unless called on it.
  Result<TrayState> state() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string id_;
};

struct FileFilter {
  std::string name;
  // Without the dot ("png"); matched without regard to letter case.
  std::vector<std::string> extensions;
};

// A dialog that picks one existing file.
struct FileDialogRequest {
  std::string title;
  std::vector<FileFilter> filters;
};

}  // namespace quorrel::framework
