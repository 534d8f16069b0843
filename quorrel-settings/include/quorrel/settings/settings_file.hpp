#pragma once
// The settings file "settings.json" in the application data folder, and the one mutex
// that guards the process's settings record. Loading and saving never log: an unusable
// file gives the defaults, a failed write leaves the change in memory only. The one change
// that is refused outright is one that stores a text value longer than the reader takes.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "quorrel/settings/app_paths.hpp"
#include "quorrel/settings/app_state.hpp"
#include "quorrel/core/result.hpp"

namespace quorrel {

// The file holds a few hundred bytes; anything much larger is not a settings file, and
// reading it whole would only cost memory. No larger file is read, and none is written.
inline constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// Why every record the program holds fits the file in the pretty layout, whatever file it
// was read from: besides its text values a record writes as keys, indentation, booleans and
// numbers, well under kSettingsLayoutBytes; each text value adds at most six bytes for
// each of its bytes (a control character becomes \u00XX). So a change that makes no text
// value longer is never refused, and a withdrawn consent can always be stored.
inline constexpr std::size_t kSettingsLayoutBytes = 4096;
static_assert(kSettingsLayoutBytes + kMaxSettingsTextValues * 6 * kMaxSettingsTextBytes <= kMaxSettingsBytes);

// The reply to a change refused because a text value is longer than kMaxSettingsTextBytes.
inline constexpr std::string_view kSettingsTooLarge = "Einstellungen konnten nicht gespeichert werden: Wert zu lang";

Result<std::filesystem::path> settings_path(const AppPaths& paths);

// Reads the whole file as one record; when that fails but the file holds a JSON object,
// takes every member whose value fits its field and the defaults for the rest (a text
// value longer than kMaxSettingsTextBytes fits none). Only a
// regular file of at most kMaxSettingsBytes is read. Because the next save replaces it, a
// file that does not read as a whole record is first copied to "settings.json.bad"
// (replacing an older copy), and a larger one is moved there unread.
AppState load_settings(const AppPaths& paths);

// What load_settings makes of the file's bytes: the record, and whether the text read
// as a whole record (when not, the file is kept aside).
struct SettingsText {
  AppState state;
  bool whole = false;
};
SettingsText settings_from_text(std::string_view text);

enum class SettingsSave {
  Saved,       // the file holds the record
  NotWritten,  // no folder, or the write failed
  TooLarge,    // a text value is longer than kMaxSettingsTextBytes; nothing was written
};

// Writes the record in the pretty layout. The bytes go to a fresh temporary file beside the
// settings file, which then replaces it, so an interrupted save leaves the previous file whole.
// Most callers may ignore a failed write, but a change that must outlast the run (a withdrawn
// consent) must not.
SettingsSave save_settings(const AppPaths& paths, const AppState& state);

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

  // Applies change(state) and saves the record, all under the lock. The change holds in
  // memory also when the write fails, but not when it stored a text value too long to save:
  // then nothing changes at all. The record starts as load_settings gives it, so only a
  // change that makes a text value longer can be refused.
  template <class F>
  SettingsSave update(const AppPaths& paths, F&& change) {
    std::lock_guard lock(mutex);
    AppState changed = state.clone();
    std::forward<F>(change)(changed);
    const SettingsSave saved = save_settings(paths, changed);
    if (saved != SettingsSave::TooLarge) state = std::move(changed);
    return saved;
  }
};

}  // namespace quorrel
