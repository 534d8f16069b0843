// Clearing away the package files of downloads that never ended, beside the program.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "../package_names.hpp"
#include "quorrel/framework/updater/package_file.hpp"

namespace quorrel::framework {

namespace {

// Removes the file when it is a regular file (not a link, a folder or anything else) that no
// download has open; otherwise, and on any failure, leaves it.
void remove_unused_package_file(const std::filesystem::path& file) {
  // Opened without following a link and without waiting on a pipe; a file that a download
  // has open holds its lock.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(file.c_str());
  }
  ::close(fd);
}

}  // namespace

void remove_package_leftovers(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code failed;
  for (std::filesystem::directory_iterator entry(folder, failed), end; !failed && entry != end;
       entry.increment(failed)) {
    const auto name = entry->path().filename();
    if (package_names::is_package_file_name(std::string_view(name.native()))) {
      remove_unused_package_file(entry->path());
    }
  }
}

}  // namespace quorrel::framework

#endif  // _WIN32
