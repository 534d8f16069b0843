#pragma once
// The folders an application reads and writes, named after its identifier. On Linux the
// XDG base directories (data: $XDG_DATA_HOME or ~/.local/share; config: $XDG_CONFIG_HOME
// or ~/.config; logs: $XDG_STATE_HOME or ~/.local/state, each joined with the
// identifier); on Windows the roaming and local application-data folders.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

class PathResolver {
 public:
  // Reads an environment variable; the default reads the process environment.
  using Environment = std::function<std::optional<std::string>(const std::string& name)>;

  PathResolver(std::string identifier, std::filesystem::path resource_dir, Environment environment = {});

  // Folder of the installed program's resources (beside the executable).
  Result<std::filesystem::path> resource_dir() const;
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> app_config_dir() const;
  Result<std::filesystem::path> app_log_dir() const;

  // A path relative to the resource folder; refuses absolute paths and "..".
  Result<std::filesystem::path> resolve_resource(const std::filesystem::path& relative) const;

 private:
  Result<std::filesystem::path> base(const char* xdg_variable, const char* home_fallback) const;

  std::string identifier_;
  std::filesystem::path resource_dir_;
  Environment environment_;
};

// The program file the process was started from and its folder (empty when it cannot be
// found), as they were at start: an update that replaced the file since does not change them.
std::filesystem::path executable_dir();
std::filesystem::path executable_path();

// The process's command-line arguments as it was started, the program name first.
std::vector<std::string> process_arguments();

}  // namespace quorrel::framework
