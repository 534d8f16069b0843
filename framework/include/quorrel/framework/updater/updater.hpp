#pragma once
// The updater: finds out whether the manifest offers a release newer than the running
// program, and downloads, verifies and installs one. Nothing is installed whose minisign
// signature does not verify against the configured public key.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorrel/framework/result.hpp"
#include "quorrel/framework/updater/http_client.hpp"
#include "quorrel/framework/updater/manifest.hpp"
#include "quorrel/framework/updater/package_file.hpp"

namespace quorrel::framework {

class AppHandle;

// Hands a verified package to the system. On Windows the installer is started and the
// program ends; on Linux the program file is replaced and the caller restarts.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // The manifest's "platforms" keys this installer takes, most specific first.
  virtual std::vector<std::string> targets() const = 0;
  // What the package file's name ends with, for an installer that goes by it.
  virtual std::string package_extension(const UpdateRelease&) const { return {}; }
  // The package lies in the download folder; an installer may move it away or run from it
  // (and say so through taken_over), else it is removed after the call.
  virtual Result<void> install(PackageFile& verified_package, const UpdateRelease& release) = 0;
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
  // Where the package is written while it downloads (package_download_folder for the
  // platform's installer).
  std::filesystem::path download_folder;
};

class Updater {
 public:
  explicit Updater(UpdaterConnection connection) : c_(std::move(connection)) {}

  // The newest release when it is newer than the running program, nothing when it is not.
  Result<std::optional<UpdateRelease>> check() const;
  // Downloads the release's package into a file, verifies it from there and installs it.
  // The package is never held in memory whole, and no file of it is left on failure; the
  // leftovers of downloads that never ended go first.
  Result<void> download_and_install(const UpdateRelease& release) const;

 private:
  Result<UpdateRelease> fetch_manifest(const std::string& endpoint) const;
  UpdaterConnection c_;
};

// The application's updater, from what the updater plugin keeps; fails with a message
// when the program was built without an update address or key.
Result<Updater> app_updater(const AppHandle& app);

}  // namespace quorrel::framework
