#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace page_test {

// The program's folders in a fresh temporary home of this process, so a run never touches
// the user's settings. Answers the home, for removing it afterwards.
inline std::filesystem::path use_private_home(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  return home;
}

}  // namespace page_test
