#pragma once
// The web view's page process of this program, found among its children, and the resident
// memory of a process.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quorrel::testing {

inline std::string read_proc_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::optional<pid_t> child_web_process() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    // The kernel keeps 15 characters of a process name.
    if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // One that ended and is not yet reaped keeps its name.
    if (state != "Z" && parent == ::getpid()) return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

// VmRSS in MiB; 0 once the process is gone.
inline double resident_mib(pid_t pid) {
  std::istringstream status(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace quorrel::testing
