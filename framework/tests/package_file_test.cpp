// Package files on both platforms (this suite also runs under Wine).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quorrel/framework/updater/package_file.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#endif

namespace quorrel::framework {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("quorrel-package-files-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path) { std::ofstream(path, std::ios::binary) << "left behind"; }

TEST(PackageFiles, LeftoversOfDownloadsThatNeverEndedGoAndNothingElse) {
  ScratchFolder scratch;
  const fs::path folder = scratch.path() / "download";
  fs::create_directories(folder);
  const std::vector<std::string> leftovers = {".quorrel-update-a1B2c3", ".quorrel-update-ZZZZZZ.exe",
                                              ".quorrel-update-000000.msi"};
  const std::vector<std::string> other_files = {
      ".quorrel-update-abc12",      ".quorrel-update-abc1234",   ".quorrel-update-abc12!",
      "quorrel-update-abc123",      ".quorrel-update-abc123.txt", ".quorrel-update-abc123.exe.bak",
      ".Quorrel-update-abc123",     "settings.json"};
  for (const auto& name : leftovers) write_file(folder / name);
  for (const auto& name : other_files) write_file(folder / name);
  fs::create_directory(folder / ".quorrel-update-dir123");
  write_file(folder / ".quorrel-update-dir123" / "inside");
  // A link named like a package: neither it nor what it points to goes.
  write_file(scratch.path() / "elsewhere");
  std::error_code no_links;
  fs::create_symlink(scratch.path() / "elsewhere", folder / ".quorrel-update-lnk123", no_links);
  // A download under way, in this process: its file stays and takes the rest of the package.
  auto under_way = PackageFile::create(folder);
  ASSERT_TRUE(under_way) << under_way.error();
  ASSERT_TRUE(under_way->append(bytes_of("first half ")));

  remove_package_leftovers(folder);

  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : other_files) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::exists(folder / ".quorrel-update-dir123" / "inside"));
  if (!no_links) {
    EXPECT_TRUE(fs::is_symlink(folder / ".quorrel-update-lnk123"));
  }
  EXPECT_TRUE(fs::exists(scratch.path() / "elsewhere"));
  EXPECT_TRUE(fs::exists(under_way->path()));
  EXPECT_TRUE(is_package_file_name(under_way->path().filename().string())) << under_way->path();
  EXPECT_TRUE(under_way->append(bytes_of("second half")));
  EXPECT_EQ(under_way->size(), 22u);

  // Folders that are missing or not named change nothing and say nothing.
  remove_package_leftovers(scratch.path() / "missing");
  remove_package_leftovers({});
}

TEST(PackageFiles, AFileEndsWithTheInstallersExtensionAndIsRemovedUnlessTakenOver) {
  ScratchFolder scratch;
  fs::path kept;
  {
    auto package = PackageFile::create(scratch.path(), ".msi");
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->path().extension(), ".msi");
    EXPECT_TRUE(is_package_file_name(package->path().filename().string()));
    fs::path dropped;
    {
      auto other = PackageFile::create(scratch.path());
      ASSERT_TRUE(other) << other.error();
      dropped = other->path();
    }
    EXPECT_FALSE(fs::exists(dropped));
    package->close();
    kept = package->path();
    package->taken_over();
  }
  EXPECT_TRUE(fs::exists(kept)) << "an installer runs from it";
  remove_package_leftovers(scratch.path());
  EXPECT_FALSE(fs::exists(kept)) << "and it goes at a later start";
}

#ifdef _WIN32

TEST(PackageFiles, OnWindowsPackagesDownloadIntoTheUsersTemporaryFolderAndNoProgramInheritsThem) {
  EXPECT_EQ((package_download_folder() / "").lexically_normal(), (fs::temp_directory_path() / "").lexically_normal());
  auto package = PackageFile::create(package_download_folder(), ".exe");
  ASSERT_TRUE(package) << package.error();
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(package->native_file(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

#else

TEST(PackageFiles, AProgramStartedDuringTheDownloadHasNoHandleOnIt) {
  ScratchFolder scratch;
  auto package = PackageFile::create(scratch.path());
  ASSERT_TRUE(package) << package.error();
  // The camera-registration helper is started like this while a download may run.
  FILE* child = ::popen("for f in /proc/$$/fd/*; do readlink \"$f\"; done; true", "r");
  ASSERT_NE(child, nullptr);
  std::string open_files;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, child) != nullptr) open_files += buffer;
  ASSERT_EQ(::pclose(child), 0);
  EXPECT_NE(open_files.find("/dev/"), std::string::npos) << "the listing works";
  EXPECT_EQ(open_files.find(".quorrel-update-"), std::string::npos) << open_files;
}

#endif

}  // namespace
}  // namespace quorrel::framework
