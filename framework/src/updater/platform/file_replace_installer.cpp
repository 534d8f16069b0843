/*
 * Installs a Linux update by renaming the downloaded package over the running program's file.
 * Before that, it checks that the program's folder belongs to this user or root and that neither
 * group nor others can write to it. It also checks that the package lies in that very folder. The
 * package is made executable and flushed before the rename, and the folder is flushed after it so
 * the new name lasts.
 */
#ifndef _WIN32

#include "quorrel/framework/updater/file_replace_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorrel/framework/paths.hpp"

namespace quorrel::framework {

namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<void> check_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return error(system_error("cannot inspect " + folder.string()));
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return error("the program folder belongs to another user: " + folder.string());
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return error("other users can write to the program folder: " + folder.string());
  }
  return {};
}

}  // namespace

std::vector<std::string> FileReplaceInstaller::targets() const { return {"linux-x86_64"}; }

Result<void> FileReplaceInstaller::install(PackageFile& package, const UpdateRelease&) {
  const std::filesystem::path folder = program_.parent_path();
  if (auto checked = check_private_folder(folder); !checked) return checked;
  // The rename below replaces the program in one step only when both names are in the same
  // folder's file system, so a package kept elsewhere is refused.
  if (package.path().parent_path() != folder) return error("the update was not downloaded beside the program");

  if (::fchmod(package.native_file(), 0755) != 0) return error(system_error("cannot make the update executable"));
  if (::fsync(package.native_file()) != 0) return error(system_error("cannot flush the update"));
  if (::rename(package.path().c_str(), program_.c_str()) != 0) return error(system_error("cannot replace the program"));
  package.taken_over();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::shared_ptr<PackageInstaller> platform_installer() {
  return std::make_shared<FileReplaceInstaller>(executable_path());
}

}  // namespace quorrel::framework

#endif  // _WIN32
