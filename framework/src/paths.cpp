/*
 * Resolves per-user folders and resource files for one application identifier, reading variables
 * through an injectable lookup that defaults to the process environment. On Windows the data and
 * log folders come from APPDATA and LOCALAPPDATA; elsewhere they come from XDG variables with
 * fallbacks under HOME, each then suffixed with the identifier. Separately, the executable path
 * and command-line arguments are read from /proc once, during static initialisation, and every
 * later call returns that cached snapshot.
 */
#include "quorrel/framework/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace quorrel::framework {

namespace {

// Distinguishes an unset variable (nullopt) from one set to an empty string; callers treat both as
// missing.
std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// An empty Environment is replaced by the process lookup, so environment_ is always callable.
PathResolver::PathResolver(std::string identifier, fs::path resource_dir, Environment environment)
    : identifier_(std::move(identifier)),
      resource_dir_(std::move(resource_dir)),
      environment_(environment ? std::move(environment) : Environment(process_environment)) {}

// Example: with XDG_DATA_HOME unset or relative and HOME=/home/u, base("XDG_DATA_HOME",
// ".local/share") gives /home/u/.local/share; a missing, empty or relative HOME is an error.
Result<fs::path> PathResolver::base(const char* xdg_variable, const char* home_fallback) const {
  // XDG: a relative value is invalid and is to be ignored.
  if (auto value = environment_(xdg_variable); value && !value->empty() && fs::path(*value).is_absolute()) {
    return fs::path(*value);
  }
  auto home = environment_("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute()) return error("no home folder");
  return fs::path(*home) / home_fallback;
}

Result<fs::path> PathResolver::resource_dir() const {
  if (resource_dir_.empty()) return error("resource folder unknown");
  return resource_dir_;
}

#ifdef _WIN32
Result<fs::path> PathResolver::app_data_dir() const {
  auto root = environment_("APPDATA");
  if (!root || root->empty()) return error("no application data folder");
  return fs::path(*root) / identifier_;
}
Result<fs::path> PathResolver::app_config_dir() const { return app_data_dir(); }
Result<fs::path> PathResolver::app_log_dir() const {
  auto root = environment_("LOCALAPPDATA");
  if (!root || root->empty()) return error("no local application data folder");
  return fs::path(*root) / identifier_ / "logs";
}
#else
Result<fs::path> PathResolver::app_data_dir() const {
  auto root = base("XDG_DATA_HOME", ".local/share");
  // Returning root as is carries the error through unchanged.
  if (!root) return root;
  return *root / identifier_;
}
Result<fs::path> PathResolver::app_config_dir() const {
  auto root = base("XDG_CONFIG_HOME", ".config");
  if (!root) return root;
  return *root / identifier_;
}
Result<fs::path> PathResolver::app_log_dir() const {
  auto root = base("XDG_STATE_HOME", ".local/state");
  if (!root) return root;
  return *root / identifier_;
}
#endif

// Refuses the path if any component is "..", even when it would end inside the folder: "a/../b" is
// refused, while "icons/app.png" becomes <resource folder>/icons/app.png.
Result<fs::path> PathResolver::resolve_resource(const fs::path& relative) const {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) {
    return error("resource path must be relative: " + relative.string());
  }
  for (const fs::path& part : relative) {
    if (part == "..") return error("resource path leaves the resource folder: " + relative.string());
  }
  auto dir = resource_dir();
  if (!dir) return dir;
  return *dir / relative;
}

namespace {

// What the process was started as. Taken once, before main runs: an installed update renames
// a new program over the running file, after which the system names the running one
// "…/quorrel (deleted)" — while the path the program was started from holds the new one.
struct ProgramStart {
  fs::path executable;
  std::vector<std::string> arguments;
};

// The file holds each argument followed by a NUL, so "app\0-v\0" gives {"app", "-v"}; a last piece
// without a NUL is kept, and an unreadable file gives no arguments.
std::vector<std::string> read_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

ProgramStart read_program_start() {
  std::error_code ec;
  // On failure the executable is an empty path, and executable_dir then returns an empty path too.
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  return ProgramStart{ec ? fs::path() : std::move(executable), read_arguments()};
}

const ProgramStart& program_start() {
  static const ProgramStart start = read_program_start();
  return start;
}

// Static initialisation runs before main, so before any update can have been installed.
[[maybe_unused]] const ProgramStart& taken_before_main = program_start();

}  // namespace

fs::path executable_path() { return program_start().executable; }

fs::path executable_dir() { return executable_path().parent_path(); }

std::vector<std::string> process_arguments() { return program_start().arguments; }

}  // namespace quorrel::framework
