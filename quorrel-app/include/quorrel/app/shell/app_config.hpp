#pragma once
// The fixed configuration the program hands to the desktop framework: identity, the one
// window "main", the embedded settings page, what the page may call of the framework,
// the updater's endpoint and key, the program icon. Compiled in; the identifier, the
// update host and the update key are build settings.
#include <string>
#include <string_view>

#include "quorrel/core/result.hpp"
#include "quorrel/framework/config.hpp"

namespace quorrel {

inline constexpr std::string_view kProductName = "Quorrel";
inline constexpr std::string_view kVersion = "0.14.22";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kMinimizedArg = "--minimized";
inline constexpr std::string_view kUpdatePath = "/quorrel/updates/latest.json";

// The settings as the build gives them.
struct BuildSettings {
  std::string identifier;
  std::string update_host;    // empty: no update endpoint
  std::string update_pubkey;  // empty: no update key
};

BuildSettings build_settings();

// Builds the configuration; fails when a build setting is malformed.
Result<framework::AppConfig> generate_context(const BuildSettings& settings = build_settings());

// A minisign public key as the updater takes it: base64 of the two-line key file (a
// comment line naming the key ID, then the 42-byte key in base64), 152 characters.
Result<void> check_update_pubkey(std::string_view base64);

// The content type served for an embedded file, by its extension.
std::string mime_type_of(std::string_view path);

}  // namespace quorrel
