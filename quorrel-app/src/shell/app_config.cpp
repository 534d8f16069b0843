/*
 * Builds the framework configuration from build settings: one main window that starts hidden, the
 * embedded UI files with MIME types taken from their suffixes, event and dialog permissions for
 * the main window only, an optional update endpoint and public key, and the app icon. A bad host
 * or key makes the whole result an error rather than a configuration without an updater.
 */
#include "quorrel/app/shell/app_config.hpp"

#include <algorithm>

#include "quorrel/app/shell/build_settings.hpp"
#include "quorrel/app/shell/embedded_files.hpp"
#include "quorrel/framework/updater/minisign.hpp"

namespace quorrel {

namespace {

// Only letters, digits, '-', '.' and ':' are allowed, so a port such as "updates.example:8443"
// passes while '/' or '@' fails. Structure is not checked, so "a..b" also passes.
bool valid_host(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
  });
}

}  // namespace

BuildSettings build_settings() {
  return BuildSettings{QUORREL_BUILD_IDENTIFIER, QUORREL_BUILD_UPDATE_HOST, QUORREL_BUILD_UPDATE_PUBKEY};
}

Result<void> check_update_pubkey(std::string_view base64) {
  // 152 base64 characters decode to 152/4·3 = 114 bytes, the size tested next. A minisign public
  // key file starts with its "untrusted comment: " line.
  if (base64.size() != 152) return fail("update key: expected 152 base64 characters");
  const auto file = framework::decode_base64(base64);
  if (!file || file->size() != 114 || !std::string_view(reinterpret_cast<const char*>(file->data()), file->size())
                                           .starts_with("untrusted comment: ")) {
    return fail("update key: not base64 of a minisign public key file");
  }
  // The parser is given the base64 text, not the bytes decoded above.
  if (auto key = framework::parse_minisign_public_key(base64); !key) return fail("update key: " + key.error());
  return {};
}

// The suffix test is case-sensitive, so "logo.PNG" falls through to application/octet-stream.
std::string mime_type_of(std::string_view path) {
  auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

Result<framework::AppConfig> generate_context(const BuildSettings& settings) {
  framework::AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = settings.identifier;

  framework::WindowConfig main;
  main.label = kMainWindow;
  main.url = "index.html";
  main.title = "Quorrel — TolvaneWorks";
  main.inner_size = {460, 900};
  main.min_inner_size = framework::Size{420, 600};
  main.max_inner_size = std::nullopt;
  main.center = false;
  // Starts hidden; run_update_checks shows it unless the app was started with --minimized.
  main.visible = false;
  main.resizable = main.maximizable = main.minimizable = main.closable = true;
  main.decorations = main.shadow = main.focus = true;
  main.fullscreen = main.maximized = false;
  main.always_on_top = main.always_on_bottom = main.visible_on_all_workspaces = false;
  main.skip_taskbar = false;
  main.transparent = main.content_protected = false;
  main.devtools = main.zoom_hotkeys = main.incognito = false;
  config.windows.push_back(main);

  for (const EmbeddedFile& file : embedded_ui()) {
    config.assets.entries.push_back({file.path, mime_type_of(file.path), file.bytes});
  }
  config.csp = std::nullopt;
  // Only the main window gets these permissions: listening, unlistening, and the confirm dialog.
  config.grants = {framework::Grant{{std::string(kMainWindow)},
                                    {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|confirm"}}};

  if (!settings.update_host.empty()) {
    if (!valid_host(settings.update_host)) return fail("update host is not a host name: " + settings.update_host);
    config.updater.endpoints.push_back("https://" + settings.update_host + std::string(kUpdatePath));
  }
  // An empty key leaves pubkey unset; a non-empty one must pass check_update_pubkey first.
  if (!settings.update_pubkey.empty()) {
    if (auto checked = check_update_pubkey(settings.update_pubkey); !checked) return std::unexpected(checked.error());
    config.updater.pubkey = settings.update_pubkey;
  }

  for (const EmbeddedFile& icon : embedded_icons()) {
    // If several entries have this path, the last one wins; with none, icon_png keeps its default.
    if (icon.path == "/icon.png") config.icon_png = icon.bytes;
  }
  return config;
}

}  // namespace quorrel
