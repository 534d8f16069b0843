#include "quorrel/settings/settings_file.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "quorrel/core/file_io.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The file's values are moved into the merge object rather than copied: a copy of a deeply
// nested value would recurse once per level.
AppState merge_members(nlohmann::json file) {
  nlohmann::json merged = app_state_to_value(AppState{});
  for (auto& [key, value] : file.items()) {
    std::optional<nlohmann::json> before;
    if (auto it = merged.find(key); it != merged.end()) before = std::move(*it);
    merged[key] = std::move(value);
    if (app_state_from_value(merged)) continue;
    if (before) {
      merged[key] = std::move(*before);
    } else {
      merged.erase(key);
    }
  }
  return app_state_from_value(merged).value_or(AppState{});
}

// The next save replaces the settings file; what it held stays at "settings.json.bad"
// (replacing an older copy), and with it the installation id, for whoever wants to recover
// it. `text` is the content as read; a file too large to read (no text) is moved there whole.
void keep_aside(const fs::path& settings, const std::string* text) {
  fs::path bad = settings;
  bad += ".bad";
  if (text != nullptr) {
    replace_file(bad, std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
    return;
  }
  std::error_code ignored;
  fs::rename(settings, bad, ignored);
}

}  // namespace

Result<fs::path> settings_path(const AppPaths& paths) {
  auto dir = paths.app_data_dir();
  if (!dir) return fail("no application data folder");
  return *dir / "settings.json";
}

SettingsText settings_from_text(std::string_view text) {
  if (!valid_utf8(text)) return {AppState{}, false};
  if (auto state = parse_app_state(text)) return {std::move(*state), true};
  auto value = json::parse_value(text);
  if (!value || !value->is_object()) return {AppState{}, false};
  return {merge_members(std::move(*value)), false};
}

AppState load_settings(const AppPaths& paths) {
  const auto path = settings_path(paths);
  if (!path) return AppState{};
  const auto text = read_small_file(*path, kMaxSettingsBytes);
  if (!text) {
    if (text.error() == ReadFailure::TooLarge) keep_aside(*path, nullptr);
    return AppState{};
  }
  SettingsText read = settings_from_text(*text);
  if (!read.whole && !text->empty()) keep_aside(*path, &*text);
  return std::move(read.state);
}

SettingsSave save_settings(const AppPaths& paths, const AppState& state) {
  // Refused before anything is written: the reader would not take the value back, and a
  // file it refuses as a whole would cost every setting. With every text value within its
  // limit the second check cannot fail (kSettingsLayoutBytes); it stays as the last guard.
  if (!texts_fit(state)) return SettingsSave::TooLarge;
  const std::vector<uint8_t> bytes = write_app_state_pretty(state);
  if (bytes.size() > kMaxSettingsBytes) return SettingsSave::TooLarge;
  const auto path = settings_path(paths);
  if (!path) return SettingsSave::NotWritten;
  std::error_code ignored;
  fs::create_directories(path->parent_path(), ignored);
  return replace_file(*path, bytes) ? SettingsSave::Saved : SettingsSave::NotWritten;
}

}  // namespace quorrel
