#pragma once
// Start with the desktop session. On Linux an XDG autostart entry
// "<config home>/autostart/<product>.desktop" that runs the executable with the launch
// arguments; on Windows the user's Run key.
#include <filesystem>
#include <string>
#include <vector>

#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

class Autostart {
 public:
  Autostart(std::string product_name, std::filesystem::path executable, std::vector<std::string> args,
            std::filesystem::path autostart_dir);

  Result<void> enable() const;
  Result<void> disable() const;
  Result<bool> is_enabled() const;

  const std::filesystem::path& entry_path() const { return entry_; }
  // The whole entry as it is written.
  std::string entry_text() const;

 private:
  std::string product_name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::filesystem::path entry_;
};

// The Exec line's quoting of one argument (desktop entry rules).
std::string quote_exec_argument(const std::string& argument);

}  // namespace quorrel::framework
