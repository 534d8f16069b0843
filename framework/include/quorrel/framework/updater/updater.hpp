#pragma once
// The updater: finds out whether the manifest offers a release newer than the running
// program, and downloads, verifies and installs one. Nothing is installed whose minisign
// signature does not verify against the configured public key.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorrel/framework/result.hpp"
#include "quorrel/framework/updater/http_client.hpp"
#include "quorrel/framework/updater/manifest.hpp"

namespace quorrel::framework {

class AppHandle;

// Hands a verified package to the system. On Windows the installer is started and the
// program ends; on Linux the program file is replaced and the caller restarts.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // The manifest's "platforms" keys this installer takes, most specific first.
  virtual std::vector<std::string> targets() const = 0;
  virtual Result<void> install(std::span<const std::uint8_t> verified_package, const UpdateRelease& release) = 0;
};

// The platform's installer (per-platform file).
std::shared_ptr<PackageInstaller> platform_installer();

struct UpdaterLimits {
  HttpLimits manifest{std::chrono::seconds(10), std::chrono::seconds(30), 1 << 20};
  HttpLimits package{std::chrono::seconds(10), std::chrono::minutes(15), std::uint64_t{512} << 20};
};

struct UpdaterConnection {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<PackageInstaller> installer;
  UpdaterLimits limits;
};

class Updater {
 public:
  explicit Updater(UpdaterConnection connection) : c_(std::move(connection)) {}

  // The newest release when it is newer than the running program, nothing when it is not.
  Result<std::optional<UpdateRelease>> check() const;
  // Downloads the release's package, verifies it and installs it.
  Result<void> download_and_install(const UpdateRelease& release) const;

 private:
  Result<UpdateRelease> fetch_manifest(const std::string& endpoint) const;
  UpdaterConnection c_;
};

// The application's updater, from what the updater plugin keeps; fails with a message
// when the program was built without an update address or key.
Result<Updater> app_updater(const AppHandle& app);

}  // namespace quorrel::framework
