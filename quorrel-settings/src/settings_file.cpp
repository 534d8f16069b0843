#include "quorrel/settings/settings_file.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <system_error>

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

// Plain C reads report a folder or a failing read as an error; a stream's buffer would throw.
std::optional<std::string> read_file(const fs::path& path) {
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
}

// Writes all bytes to a new file and makes them durable before the rename that publishes them.
bool write_durably(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.string().c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
#ifdef _WIN32
  ok = ok && ::_commit(::_fileno(file)) == 0;
#else
  ok = ok && ::fsync(::fileno(file)) == 0;
#endif
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

// Removes a file we left behind; whatever else stands at the path is not ours to delete.
void remove_leftover(const fs::path& path) {
  std::error_code ignored;
  if (fs::is_regular_file(path, ignored)) fs::remove(path, ignored);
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

}  // namespace

Result<fs::path> settings_path(const AppPaths& paths) {
  auto dir = paths.app_data_dir();
  if (!dir) return fail("no application data folder");
  return *dir / "settings.json";
}

AppState load_settings(const AppPaths& paths) {
  const auto path = settings_path(paths);
  if (!path) return AppState{};
  const auto text = read_file(*path);
  if (!text || !valid_utf8(*text)) return AppState{};
  if (auto state = parse_app_state(*text)) return std::move(*state);
  auto value = json::parse_value(*text);
  if (!value || !value->is_object()) return AppState{};
  return merge_members(std::move(*value));
}

bool save_settings(const AppPaths& paths, const AppState& state) {
  const auto path = settings_path(paths);
  if (!path) return false;
  std::error_code ignored;
  fs::create_directories(path->parent_path(), ignored);
  const std::vector<uint8_t> bytes = write_app_state_pretty(state);
  fs::path temporary = *path;
  temporary += ".tmp";
  if (!write_durably(temporary, bytes)) {
    remove_leftover(temporary);
    return false;
  }
  fs::rename(temporary, *path, ignored);
  if (ignored) {
    remove_leftover(temporary);
    return false;
  }
  return true;
}

}  // namespace quorrel
