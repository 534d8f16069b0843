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

Result<void> FileReplaceInstaller::install(std::span<const std::uint8_t> package, const UpdateRelease&) {
  const std::filesystem::path folder = program_.parent_path();
  if (auto checked = check_private_folder(folder); !checked) return checked;

  std::string temp = (folder / ("." + program_.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return error(system_error("cannot write the update beside the program"));
  auto fail = [&](const std::string& what) {
    const std::string text = system_error(what);
    ::close(fd);
    ::unlink(temp.c_str());
    return error(text);
  };
  std::size_t written = 0;
  while (written < package.size()) {
    const ssize_t n = ::write(fd, package.data() + written, package.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write the update");
    written += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0) return fail("cannot make the update executable");
  if (::fsync(fd) != 0) return fail("cannot flush the update");
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return error(system_error("cannot close the update"));
  }
  if (::rename(temp.c_str(), program_.c_str()) != 0) {
    const std::string text = system_error("cannot replace the program");
    ::unlink(temp.c_str());
    return error(text);
  }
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
