/*
 * Checks update servers for a newer release, and downloads, verifies and installs it. check asks
 * each endpoint in turn and judges the first manifest that arrives. download_and_install validates
 * key and signature, clears leftovers, streams the package into a PackageFile, verifies it and
 * hands it to the installer. app_updater builds the Updater from the app's UpdaterSettings.
 */
#include "quorrel/framework/updater/updater.hpp"

#include "quorrel/framework/app.hpp"
#include "quorrel/framework/plugins.hpp"
#include "quorrel/framework/updater/minisign.hpp"
#include "quorrel/framework/updater/semver.hpp"

namespace quorrel::framework {

namespace {

constexpr const char* kNoAddress = "In diesem Build ist keine Update-Adresse eingestellt";

std::string server_answered(long status) { return "Update-Server antwortete mit HTTP-Status " + std::to_string(status); }

}  // namespace

Result<UpdateRelease> Updater::fetch_manifest(const std::string& endpoint) const {
  auto response = c_.http->send(get_request(endpoint), c_.limits.manifest);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return error(server_answered(response->status));
  const std::string text(response->body.begin(), response->body.end());
  const std::vector<std::string> targets = c_.installer->targets();
  return parse_manifest(text, targets);
}

Result<std::optional<UpdateRelease>> Updater::check() const {
  auto current = SemVer::parse(c_.current_version);
  if (!current) return std::unexpected("the program's version is not valid: " + current.error());
  // Stays the message when there are no endpoints; otherwise it becomes the last endpoint's
  // failure.
  std::string last_error = kNoAddress;
  for (const std::string& endpoint : c_.endpoints) {
    auto release = fetch_manifest(endpoint);
    // A failing endpoint makes way for the next, but a manifest that arrives with an invalid
    // version ends the search.
    if (!release) {
      last_error = release.error();
      continue;
    }
    auto offered = SemVer::parse(release->version);
    if (!offered) return std::unexpected("update manifest: " + offered.error());
    // A same or older offer means no update, which is not an error: with a current 1.2.0, an
    // offered 1.2.0-rc.1 compares as -1.
    if (compare(*offered, *current) <= 0) return std::optional<UpdateRelease>();
    return std::optional<UpdateRelease>(std::move(*release));
  }
  return std::unexpected(last_error);
}

Result<void> Updater::download_and_install(const UpdateRelease& release) const {
  auto key = parse_minisign_public_key(c_.pubkey);
  if (!key) return std::unexpected("update key: " + key.error());
  auto signature = parse_minisign_signature(release.signature);
  if (!signature) return std::unexpected("update " + release.version + ": " + signature.error());
  // A package signed with another key would be refused anyway: it is not fetched at all.
  if (auto same_key = check_minisign_key(*key, *signature); !same_key) {
    return std::unexpected("update " + release.version + " refused: " + same_key.error());
  }
  // Clears packages of earlier downloads; this download's file does not exist yet, so it cannot be
  // caught.
  remove_package_leftovers(c_.download_folder);
  auto package = PackageFile::create(c_.download_folder, c_.installer->package_extension(release));
  if (!package) return std::unexpected(package.error());
  Result<void> stored;
  auto status = c_.http->receive(get_request(release.url), c_.limits.package, [&](std::span<const std::uint8_t> piece) {
    // A failed write is kept in stored and returns false to receive; stored is checked first, so
    // the write error is reported rather than the aborted transfer.
    stored = package->append(piece);
    return stored.has_value();
  });
  if (!stored) return stored;
  if (!status) return std::unexpected("Download fehlgeschlagen: " + status.error());
  if (*status != 200) return error("Download fehlgeschlagen: " + server_answered(*status));
  // On refusal the package is dropped here, and the PackageFile destructor removes its file.
  if (auto verified = package->verify(*key, *signature); !verified) {
    return std::unexpected("update " + release.version + " refused: " + verified.error());
  }
  return c_.installer->install(*package, release);
}

Result<Updater> app_updater(const AppHandle& app) {
  const auto* settings = app.try_state<UpdaterSettings>();
  if (settings == nullptr) return error("Die Update-Funktion ist nicht verfügbar");
  if (settings->endpoints.empty()) return error(kNoAddress);
  if (settings->pubkey.empty()) return error("In diesem Build ist kein Update-Schlüssel eingestellt");
  // Settings may bring their own HTTP client and installer; unset ones fall back to curl and the
  // platform's installer, and the limits take their defaults.
  return Updater(UpdaterConnection{.endpoints = settings->endpoints,
                                   .pubkey = settings->pubkey,
                                   .current_version = settings->current_version,
                                   .http = settings->http ? settings->http : curl_http_client(),
                                   .installer = settings->installer ? settings->installer : platform_installer(),
                                   .limits = {},
                                   .download_folder = settings->download_folder});
}

}  // namespace quorrel::framework
