// Counting a folder's entries on Windows, through the wide path.
#ifdef _WIN32

#include <windows.h>

#include <cwchar>

#include "quorrel/core/folder_entries.hpp"

namespace quorrel {
namespace {

bool dot_or_dot_dot(const wchar_t* name) { return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0; }

}  // namespace

std::optional<uint64_t> count_folder_entries(const std::filesystem::path& folder) {
  const std::wstring pattern = (folder / L"*").wstring();
  WIN32_FIND_DATAW found{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // A drive's root has no "." entry: empty, it finds nothing and is still a folder.
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return std::nullopt;
    return uint64_t{0};
  }
  uint64_t count = dot_or_dot_dot(found.cFileName) ? 0 : 1;
  int failures = 0;
  while (failures < kFolderReadFailuresInARow) {
    if (::FindNextFileW(find, &found) == 0) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) break;
      ++failures;
      continue;
    }
    failures = 0;
    if (!dot_or_dot_dot(found.cFileName)) ++count;
  }
  ::FindClose(find);
  return count;
}

}  // namespace quorrel

#endif
