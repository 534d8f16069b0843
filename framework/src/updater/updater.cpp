#include "quorrel/framework/updater/updater.hpp"

#include "quorrel/framework/app.hpp"
#include "quorrel/framework/plugins.hpp"
#include "quorrel/framework/updater/minisign.hpp"
#include "quorrel/framework/updater/semver.hpp"

namespace quorrel::framework {

Result<UpdateRelease> Updater::fetch_manifest(const std::string& endpoint) const {
  auto response = c_.http->send(get_request(endpoint), c_.limits.manifest);
  if (!response) return std::unexpected("update check failed: " + response.error());
  if (response->status != 200) {
    return error("update check failed: the server answered " + std::to_string(response->status));
  }
  const std::string text(response->body.begin(), response->body.end());
  const std::vector<std::string> targets = c_.installer->targets();
  return parse_manifest(text, targets);
}

Result<std::optional<UpdateRelease>> Updater::check() const {
  auto current = SemVer::parse(c_.current_version);
  if (!current) return std::unexpected("the program's version is not valid: " + current.error());
  std::string last_error = "no update address configured";
  for (const std::string& endpoint : c_.endpoints) {
    auto release = fetch_manifest(endpoint);
    if (!release) {
      last_error = release.error();
      continue;
    }
    auto offered = SemVer::parse(release->version);
    if (!offered) return std::unexpected("update manifest: " + offered.error());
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
  auto response = c_.http->send(get_request(release.url), c_.limits.package);
  if (!response) return std::unexpected("update download failed: " + response.error());
  if (response->status != 200) {
    return error("update download failed: the server answered " + std::to_string(response->status));
  }
  if (auto verified = verify_minisign(*key, *signature, response->body); !verified) {
    return std::unexpected("update " + release.version + " refused: " + verified.error());
  }
  return c_.installer->install(response->body, release);
}

Result<Updater> app_updater(const AppHandle& app) {
  const auto* settings = app.try_state<UpdaterSettings>();
  if (settings == nullptr) return error("the updater is not available");
  if (settings->endpoints.empty()) return error("this build has no update address");
  if (settings->pubkey.empty()) return error("this build has no update key");
  return Updater(UpdaterConnection{.endpoints = settings->endpoints,
                                   .pubkey = settings->pubkey,
                                   .current_version = settings->current_version,
                                   .http = settings->http ? settings->http : curl_http_client(),
                                   .installer = settings->installer ? settings->installer : platform_installer(),
                                   .limits = {}});
}

}  // namespace quorrel::framework
