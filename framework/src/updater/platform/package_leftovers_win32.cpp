// Clearing away what downloads that never ended, and installers that have run, left in the
// user's temporary folder: each download's folder of its own with its package inside, and
// the loose package files of the earlier layout. That folder often holds tens of thousands
// of entries, so the system is asked for the names that start like ours only, never for
// every entry. A link or junction is never followed: it stays, and so does what it points to.
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "../package_names.hpp"
#include "quorrel/framework/updater/package_file.hpp"

namespace quorrel::framework {

namespace {

namespace fs = std::filesystem;

struct Entry {
  std::wstring name;
  DWORD attributes;
};

// The folder's entries whose names match the pattern, as the system matches them. They are
// listed first and removed afterwards.
std::vector<Entry> entries_matching(const fs::path& folder, const std::wstring& pattern) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((folder / pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    entries.push_back({found.cFileName, found.dwFileAttributes});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return entries;
}

constexpr DWORD kLink = FILE_ATTRIBUTE_REPARSE_POINT;

bool is_plain_file(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | kLink)) == 0;
}

bool is_plain_folder(DWORD attributes) { return (attributes & (FILE_ATTRIBUTE_DIRECTORY | kLink)) == FILE_ATTRIBUTE_DIRECTORY; }

// A download's folder: its package goes unless a download still writes it (whose handle
// grants no deletion) or an installer runs from it. Anything else in it stays, and with it
// the folder, which only goes once it is empty.
void remove_download_folder(const fs::path& folder) {
  for (const Entry& entry : entries_matching(folder, L"*")) {
    if (is_plain_file(entry.attributes) && package_names::is_installer_file_name(std::wstring_view(entry.name))) {
      DeleteFileW((folder / entry.name).c_str());
    }
  }
  RemoveDirectoryW(folder.c_str());
}

}  // namespace

void remove_package_leftovers(const fs::path& folder) {
  if (folder.empty()) return;
  const std::wstring ours(package_names::kPrefix.begin(), package_names::kPrefix.end());
  for (const Entry& entry : entries_matching(folder, ours + L"*")) {
    const std::wstring_view name = entry.name;
    if (is_plain_folder(entry.attributes) && package_names::is_download_folder_name(name)) {
      remove_download_folder(folder / entry.name);
    } else if (is_plain_file(entry.attributes) && package_names::is_package_file_name(name)) {
      DeleteFileW((folder / entry.name).c_str());  // refused while it is written or an installer runs from it
    }
  }
}

}  // namespace quorrel::framework

#endif  // _WIN32
