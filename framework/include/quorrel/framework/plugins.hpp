#pragma once
// The plugins a program may register, and the shared states some of them add.
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "quorrel/framework/app.hpp"

namespace quorrel::framework {

class HttpClient;
class PackageInstaller;

// A second start of the program hands its arguments and working folder to the running
// instance, which runs the callback on the main thread; the second process then ends
// before it creates a window.
using SecondInstanceCallback =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback);

// Only matters on macOS; kept so a program states its choice.
enum class MacosLauncher { LaunchAgent, AppleScript };

// Start with the desktop session with the given launch arguments. Adds the shared state
// Autostart.
std::unique_ptr<Plugin> autostart_plugin(MacosLauncher launcher, std::vector<std::string> args);

// Keeps the configured endpoints and key for the program's update checks, and clears away
// what update downloads that never ended left in the download folder (with or without an
// update address). Adds the shared state UpdaterSettings; a test may hand in its own HTTP
// client, installer and download folder.
std::unique_ptr<Plugin> updater_plugin(std::shared_ptr<HttpClient> http = nullptr,
                                       std::shared_ptr<PackageInstaller> installer = nullptr,
                                       std::filesystem::path download_folder = {});

// "plugin:process|exit" and "plugin:process|restart".
std::unique_ptr<Plugin> process_plugin();

// "plugin:dialog|confirm" for the pages; adds the shared state Dialogs for the program.
std::unique_ptr<Plugin> dialog_plugin();

// The dialogs the program opens itself.
class Dialogs {
 public:
  explicit Dialogs(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}

  // Opens the file dialog over a window (the first one when the label is empty) and waits
  // until the user closes it: the chosen file, or none when cancelled. Refused on the
  // event-loop thread, which the dialog itself needs.
  Result<std::optional<std::filesystem::path>> blocking_pick_file(FileDialogRequest request,
                                                                  std::string_view window = {}) const;

 private:
  std::weak_ptr<AppCore> core_;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  // Empty: libcurl over the system's trust store, and the platform's installer.
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<PackageInstaller> installer;
  // Where packages download: the platform's folder unless a test names one.
  std::filesystem::path download_folder;
};

}  // namespace quorrel::framework
