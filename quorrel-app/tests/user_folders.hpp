#pragma once
// Every per-user folder the program uses (home, data, state, config, runtime) made inside
// one temporary folder and named through the environment, so a test's program touches
// nothing of the machine's user.
#include <stdlib.h>

#include <filesystem>

namespace quorrel::testing {

inline void use_temporary_user_folders(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  for (const char* folder : {"data", "state", "config", "runtime"}) fs::create_directories(home / folder);
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
}

}  // namespace quorrel::testing
