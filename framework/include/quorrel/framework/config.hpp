#pragma once
// The fixed description of an application that the program hands to the framework when
// it builds it: identity, windows, the embedded front end, what the pages may call of the
// framework's own commands, the updater's settings and the program icon. Read-only once
// the application is built.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorrel::framework {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct WindowConfig {
  std::string label;
  // Path of the page inside the embedded front end ("index.html").
  std::string url = "index.html";
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  std::optional<Size> max_inner_size;
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool content_protected = false;
  bool devtools = false;
  bool zoom_hotkeys = false;
  bool incognito = false;
  std::optional<std::string> user_agent;
};

// One file of the embedded front end. The bytes live in static storage of the program.
struct Asset {
  std::string path;  // absolute inside the front end: "/index.html"
  std::string mime;
  std::span<const std::uint8_t> bytes;
};

struct AssetTable {
  std::vector<Asset> entries;

  // The entry for a request path; "" and "/" mean "/index.html", a path without a
  // leading slash is taken as absolute. Query and fragment are ignored.
  const Asset* find(std::string_view request_path) const;
};

// Framework commands ("plugin:<plugin>|<command>") that the pages of the named windows
// may call. The program's own commands need no grant.
struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> commands;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // minisign public key file, base64 encoded
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  AssetTable assets;
  // No content security policy is sent when this is empty.
  std::optional<std::string> csp;
  std::vector<Grant> grants;
  UpdaterConfig updater;
  // PNG bytes of the program icon, decoded into the default window icon at build.
  std::span<const std::uint8_t> icon_png;

  bool is_granted(std::string_view window, std::string_view command) const;
};

// Decoded RGBA picture, four bytes a pixel, rows back to back.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace quorrel::framework
