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
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>
#else
#include <cstdio>
#endif

namespace quorrel::framework {
namespace {

namespace fs = std::filesystem;

// Copies the text's characters as bytes for PackageFile::append.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Folder with a random name under the system temporary folder, created on construction and removed
// with all its contents on destruction. Removal errors are ignored, so a failed test still cleans
// up where it can.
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

// Creates or truncates a small file at path.
void write_file(const fs::path& path) { std::ofstream(path, std::ios::binary) << "left behind"; }

TEST(PackageFiles, LeftoversOfDownloadsThatNeverEndedGoAndNothingElse) {
  ScratchFolder scratch;
  const fs::path folder = scratch.path() / "download";
  fs::create_directories(folder);
  // Names that match the leftover pattern: the prefix, six letters or digits, and then no
  // extension, .exe or .msi.
  const std::vector<std::string> leftovers = {".quorrel-update-a1B2c3", ".quorrel-update-ZZZZZZ.exe",
                                              ".quorrel-update-000000.msi"};
  // Near misses that must stay: five or seven characters, a non-alphanumeric character, no leading
  // dot, another or a doubled extension, a capital letter, and an unrelated file.
  const std::vector<std::string> other_files = {
      ".quorrel-update-abc12",      ".quorrel-update-abc1234",   ".quorrel-update-abc12!",
      "quorrel-update-abc123",      ".quorrel-update-abc123.txt", ".quorrel-update-abc123.exe.bak",
      ".Quorrel-update-abc123",     "settings.json"};
  for (const auto& name : leftovers) write_file(folder / name);
  for (const auto& name : other_files) write_file(folder / name);
  // A folder bearing a leftover name, with other content, must survive together with that content.
  fs::create_directory(folder / ".quorrel-update-dir123");
  write_file(folder / ".quorrel-update-dir123" / "inside");
  // A link named like a package: neither it nor what it points to goes.
  write_file(scratch.path() / "elsewhere");
  std::error_code no_links;
  // Where links cannot be made, the error lands in no_links and the link check below is skipped.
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
  EXPECT_TRUE(under_way->append(bytes_of("second half")));
  // Each appended text is 11 bytes, so the file holds 22: the clearing neither removed nor
  // truncated it.
  EXPECT_EQ(under_way->size(), 22u);

  // Folders that are missing or not named change nothing and say nothing.
  remove_package_leftovers(scratch.path() / "missing");
  remove_package_leftovers({});
}

TEST(PackageFiles, AFileEndsWithTheInstallersExtensionAndIsRemovedUnlessTakenOver) {
  ScratchFolder scratch;
  fs::path kept;
  {
    // The extension argument gives the file name its installer suffix.
    auto package = PackageFile::create(scratch.path(), ".msi");
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->path().extension(), ".msi");
    fs::path dropped;
    {
      // A package file dropped without taken_over removes its file on destruction.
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
  // The kept file still matches the leftover pattern, so a later clearing removes it.
  remove_package_leftovers(scratch.path());
  EXPECT_FALSE(fs::exists(kept)) << "and it goes at a later start";
}

#ifdef _WIN32

// Appending an empty part adds a trailing separator, so after normalization folders compare equal
// with or without one.
fs::path normal_folder(const fs::path& folder) { return (folder / "").lexically_normal(); }

// Matches the prefix followed by exactly six letters or digits, the download folder name the tests
// expect.
bool is_download_folder_name(const std::string& name) {
  const std::string prefix = ".quorrel-update-";
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return std::isalnum(c) != 0; });
}

std::vector<fs::path> entries_of(const fs::path& folder) {
  return {fs::directory_iterator(folder), fs::directory_iterator()};
}

TEST(PackageFiles, OnWindowsEachDownloadHasAFreshFolderOfItsOwnInTheTemporaryFolder) {
  // On Windows, downloads go under the system temporary folder.
  EXPECT_EQ(normal_folder(package_download_folder()), normal_folder(fs::temp_directory_path()));
  auto setup = PackageFile::create(package_download_folder(), ".exe");
  ASSERT_TRUE(setup) << setup.error();
  const fs::path own = setup->path().parent_path();
  EXPECT_EQ(normal_folder(own.parent_path()), normal_folder(package_download_folder())) << setup->path();
  EXPECT_TRUE(is_download_folder_name(own.filename().string())) << setup->path();
  EXPECT_EQ(setup->path().filename(), "quorrel-setup.exe");
  // The fresh folder holds only the installer.
  EXPECT_EQ(entries_of(own), std::vector<fs::path>{setup->path()}) << "nothing beside the installer";
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(setup->native_file(), &flags));
  // The handle is not inheritable, so processes started during the download do not receive it.
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  fs::path dropped;
  {
    auto other = PackageFile::create(package_download_folder(), ".msi");
    ASSERT_TRUE(other) << other.error();
    dropped = other->path();
    EXPECT_EQ(dropped.filename(), "quorrel-setup.msi");
    EXPECT_NE(dropped.parent_path(), own) << "each download a folder of its own";
  }
  // Destroying a package that was not taken over removes its folder as well as its file.
  EXPECT_FALSE(fs::exists(dropped.parent_path())) << "a download that fails takes its folder along";
}

// True for any reparse point, which covers both junctions and symbolic links.
bool is_link(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction at `link` to the folder `target`; false where the file system has none.
bool make_junction(const fs::path& link, const fs::path& target) {
  // The junction starts as an empty folder, and the reparse point is then written onto it.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  // FILE_FLAG_OPEN_REPARSE_POINT opens the folder itself rather than what it points to, and backup
  // semantics are needed to open a folder at all.
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    struct MountPoint {
      ULONG tag;
      USHORT data_length, reserved;
      USHORT substitute_offset, substitute_length, print_offset, print_length;
    };
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const auto bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
    // The substitute name and an empty print name, each ended by a zero.
    std::vector<std::uint8_t> buffer(sizeof(MountPoint) + bytes + 2 * sizeof(wchar_t));
    // data_length leaves out the first 8 bytes (tag, length and reserved), giving 60 in that
    // example. The print name starts after the substitute and its zero, at offset 50, with length
    // 0.
    const MountPoint head{IO_REPARSE_TAG_MOUNT_POINT, static_cast<USHORT>(buffer.size() - 8), 0,
                          0, bytes, static_cast<USHORT>(bytes + sizeof(wchar_t)), 0};
    std::memcpy(buffer.data(), &head, sizeof head);
    std::memcpy(buffer.data() + sizeof head, substitute.data(), bytes);
    DWORD returned = 0;
    DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                    &returned, nullptr);
    CloseHandle(handle);
  }
  // Success is judged by the attribute, not by DeviceIoControl's result. On failure the empty
  // folder is removed again.
  if (is_link(link)) return true;
  RemoveDirectoryW(link.c_str());
  return false;
}

// A symbolic link at `link` to the folder `target`; false without the right to make one
// (developer mode or the privilege).
bool make_folder_symlink(const fs::path& link, const fs::path& target) {
  CreateSymbolicLinkW(link.c_str(), target.c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // Success is judged by whether a link now exists, not by the call's result.
  return is_link(link);
}

// File names are sorted so a folder's contents can be compared regardless of listing order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::path& entry : entries_of(folder)) names.push_back(entry.filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PackageFiles, OnWindowsTheClearingTakesTheFoldersOfOurDownloadsAndNothingElse) {
  ScratchFolder scratch;
  const fs::path temp = scratch.path() / "temp";
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(temp);
  fs::create_directories(outside);
  write_file(outside / "quorrel-setup.exe");

  struct Entry {
    std::string name;
    bool folder;
    std::vector<std::string> inside;  // the folder's files, sorted ("name/" a folder)
    std::vector<std::string> left;    // what is left in it afterwards, if it stays
    bool stays;
  };
  // A folder goes only if it has a download name and holds nothing, or nothing but
  // quorrel-setup.exe or .msi; a loose package file goes too. A folder holding anything else keeps
  // that and itself, though its quorrel-setup.exe is removed, as extra1 shows. Names off the
  // pattern are untouched.
  const std::vector<Entry> entries = {
      {".quorrel-update-left01", true, {"quorrel-setup.exe"}, {}, false},
      {".quorrel-update-left02", true, {"quorrel-setup.msi"}, {}, false},
      {".quorrel-update-empty1", true, {}, {}, false},  // the program ended between the folder and its file
      {".quorrel-update-loose1.exe", false, {}, {}, false},  // a package file of the earlier layout
      // Not ours to delete, in a folder of ours: it stays, and so does the folder.
      {".quorrel-update-extra1", true, {"quorrel-setup.exe", "version.dll"}, {"version.dll"}, true},
      {".quorrel-update-other1", true, {"setup.exe"}, {"setup.exe"}, true},
      {".quorrel-update-sub123", true, {"quorrel-setup.exe/"}, {"quorrel-setup.exe"}, true},
      {".quorrel-update-abc1234", true, {"quorrel-setup.exe"}, {"quorrel-setup.exe"}, true},
      {".quorrel-update-dir123.exe", true, {"quorrel-setup.exe"}, {"quorrel-setup.exe"}, true},
      {"quorrel-update-abc123", true, {"quorrel-setup.exe"}, {"quorrel-setup.exe"}, true},
      {".quorrel-update-abc123.txt", false, {}, {}, true},
      {"notes.txt", false, {}, {}, true},
  };
  for (const Entry& entry : entries) {
    if (!entry.folder) {
      write_file(temp / entry.name);
      continue;
    }
    fs::create_directory(temp / entry.name);
    for (const std::string& inside : entry.inside) {
      // A trailing slash marks an entry to be created as a folder.
      if (inside.ends_with('/')) fs::create_directory(temp / entry.name / inside.substr(0, inside.size() - 1));
      else write_file(temp / entry.name / inside);
    }
  }
  // Links named like a download's folder, to a folder elsewhere with a package in it.
  std::vector<fs::path> links;
  // Links that cannot be created on this system are left out of the checks.
  if (make_junction(temp / ".quorrel-update-link01", outside)) links.push_back(temp / ".quorrel-update-link01");
  if (make_folder_symlink(temp / ".quorrel-update-link02", outside)) links.push_back(temp / ".quorrel-update-link02");
  // A download under way: its file and folder stay, and it takes the rest of the package.
  auto under_way = PackageFile::create(temp, ".exe");
  ASSERT_TRUE(under_way) << under_way.error();
  ASSERT_TRUE(under_way->append(bytes_of("first half ")));

  remove_package_leftovers(temp);

  for (const Entry& entry : entries) {
    const bool stayed = fs::exists(temp / entry.name);
    EXPECT_EQ(stayed, entry.stays) << entry.name;
    if (stayed && entry.folder) {
      EXPECT_EQ(names_in(temp / entry.name), entry.left) << entry.name;
    }
  }
  for (const fs::path& link : links) {
    EXPECT_TRUE(is_link(link)) << link;
    // Removing a link this way removes only the link, not the folder it points to.
    RemoveDirectoryW(link.c_str());
  }
  if (links.size() < 2) std::printf("only %zu of the two kinds of link could be made here\n", links.size());
  // Following either link would have found a package there, so it must remain.
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"quorrel-setup.exe"}) << "nothing behind a link is touched";
  // The open download's folder still holds exactly its file.
  EXPECT_EQ(entries_of(under_way->path().parent_path()), std::vector<fs::path>{under_way->path()});
  EXPECT_TRUE(under_way->append(bytes_of("second half")));
  EXPECT_EQ(under_way->size(), 22u);

  // Folders that are missing change nothing and say nothing.
  remove_package_leftovers(scratch.path() / "missing");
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
  // A /dev/ entry proves the listing saw descriptors at all, so the empty result checked below
  // means something.
  EXPECT_NE(open_files.find("/dev/"), std::string::npos) << "the listing works";
  // No path with the package prefix appears, so the package file's descriptor did not reach the
  // child.
  EXPECT_EQ(open_files.find(".quorrel-update-"), std::string::npos) << open_files;
}

#endif

}  // namespace
}  // namespace quorrel::framework
