#include "quorrel/app/shell/app_config.hpp"

#include <algorithm>

#include "quorrel/app/shell/build_settings.hpp"
#include "quorrel/app/shell/embedded_files.hpp"

namespace quorrel {

namespace {

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  }
  return out;
}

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
  if (base64.size() != 152) return fail("update key: expected 152 base64 characters");
  const auto file = decode_base64(base64);
  if (!file || file->size() != 114) return fail("update key: not base64 of a 114-byte key file");
  const std::string text(file->begin(), file->end());
  const std::size_t first_break = text.find('\n');
  if (first_break != 56 || text.back() != '\n' || !text.starts_with("untrusted comment: ")) {
    return fail("update key: not a minisign public key file");
  }
  const auto key = decode_base64(std::string_view(text).substr(57, 56));
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return fail("update key: not an Ed25519 minisign key");
  }
  return {};
}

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
  config.grants = {framework::Grant{{std::string(kMainWindow)},
                                    {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|confirm"}}};

  if (!settings.update_host.empty()) {
    if (!valid_host(settings.update_host)) return fail("update host is not a host name: " + settings.update_host);
    config.updater.endpoints.push_back("https://" + settings.update_host + std::string(kUpdatePath));
  }
  if (!settings.update_pubkey.empty()) {
    if (auto checked = check_update_pubkey(settings.update_pubkey); !checked) return std::unexpected(checked.error());
    config.updater.pubkey = settings.update_pubkey;
  }

  for (const EmbeddedFile& icon : embedded_icons()) {
    if (icon.path == "/icon.png") config.icon_png = icon.bytes;
  }
  return config;
}

}  // namespace quorrel
