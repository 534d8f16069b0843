#pragma once
// The settings file "settings.json" in the application data folder, and the one mutex
// that guards the process's settings record. Loading and saving never fail towards their
// callers and never log: an unusable file gives the defaults, a failed save leaves the
// change in memory only.
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "quorrel/settings/app_paths.hpp"
#include "quorrel/settings/app_state.hpp"
#include "quorrel/core/result.hpp"

namespace quorrel {

Result<std::filesystem::path> settings_path(const AppPaths& paths);

// Reads the whole file as one record; when that fails but the file holds a JSON object,
// takes every member whose value fits its field and the defaults for the rest. Only a
// regular file of at most 1 MiB is read. A file that does not read as a whole record is
// first copied to "settings.json.bad" (replacing an older copy), because the next save
// replaces it.
AppState load_settings(const AppPaths& paths);

// What load_settings makes of the file's bytes: the record, and whether the text read
// as a whole record (when not, the file is kept aside).
struct SettingsText {
  AppState state;
  bool whole = false;
};
SettingsText settings_from_text(std::string_view text);

// Writes the record in the pretty layout. The bytes go to a fresh temporary file beside the
// settings file, which then replaces it, so an interrupted save leaves the previous file whole.
// Answers whether the file now holds the record; most callers may ignore a failure, but a
// change that must outlast the run (a withdrawn consent) must not.
bool save_settings(const AppPaths& paths, const AppState& state);

// The settings record shared by the shell, the engine and the commands. Readers copy it
// under the lock; writers change it and save it before they let go of the lock.
struct SharedSettings {
  explicit SharedSettings(AppState initial) : state(std::move(initial)) {}

  std::mutex mutex;
  AppState state;

  AppState clone() {
    std::lock_guard lock(mutex);
    return state.clone();
  }

  // Applies change(state) and saves the record, all under the lock; answers whether the
  // save succeeded (the change holds in memory either way).
  template <class F>
  bool update(const AppPaths& paths, F&& change) {
    std::lock_guard lock(mutex);
    std::forward<F>(change)(state);
    return save_settings(paths, state);
  }
};

}  // namespace quorrel
