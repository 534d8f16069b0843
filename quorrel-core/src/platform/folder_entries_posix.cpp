// Counting a folder's entries on POSIX systems.
#ifndef _WIN32

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "quorrel/core/folder_entries.hpp"

namespace quorrel {
namespace {

bool dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

std::optional<uint64_t> count_folder_entries(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  uint64_t count = 0;
  int failures = 0;
  // A failed read leaves the folder's position where it was: the next read tries the same
  // entries again.
  while (failures < kFolderReadFailuresInARow) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) break;
      ++failures;
      continue;
    }
    failures = 0;
    if (!dot_or_dot_dot(entry->d_name)) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace quorrel

#endif
