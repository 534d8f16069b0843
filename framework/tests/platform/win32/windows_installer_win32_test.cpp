// The Windows installer, with a probe program that installs a copy of itself as an update:
// the copy runs from the verified package in its download's own folder, the program that
// installed it ends without tearing its static objects down, and the folder is cleared away
// at a later start once the copy no longer runs.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "quorrel/framework/updater/package_file.hpp"
#include "quorrel/testing/run_program_win32.hpp"

namespace quorrel::framework {
namespace {

namespace fs = std::filesystem;

const fs::path kProbe = QUORREL_INSTALLER_PROBE;

// Runs the probe with the argument and gives its exit code.
DWORD run_probe(const std::wstring& argument) {
  return testing::run_program(L"\"" + kProbe.wstring() + L"\" " + argument);
}

// Waits (within a generous bound) until the condition holds, and says whether it did.
template <class Condition>
bool eventually(Condition holds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

fs::path normal_folder(const fs::path& folder) { return (folder / "").lexically_normal(); }

TEST(WindowsInstaller, StartsTheVerifiedPackageFromItsOwnFolderAndEndsTheProgramWithoutTearingItDown) {
  const fs::path report = fs::temp_directory_path() / ("quorrel-installed-" + std::to_string(std::random_device()()));
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUORREL_INSTALLED_REPORT", report.c_str()));

  EXPECT_EQ(run_probe(L"install"), 0u) << "3: its static objects were torn down; 4: the install failed";
  ASSERT_TRUE(eventually([&] { return fs::exists(report); })) << "the installed copy did not start";
  std::ifstream in(report, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  in.close();
  const fs::path installed(std::u8string(text.begin(), text.end()));
  const fs::path own_folder = installed.parent_path();
  EXPECT_EQ(installed.filename(), "quorrel-setup.exe");
  EXPECT_EQ(own_folder.filename().string().rfind(".quorrel-update-", 0), 0u) << installed;
  EXPECT_EQ(normal_folder(own_folder.parent_path()), normal_folder(package_download_folder())) << installed;

  remove_package_leftovers(package_download_folder());
  EXPECT_TRUE(fs::exists(installed)) << "a start while the installer runs leaves it";

  fs::remove(report);  // the copy ends
  EXPECT_TRUE(eventually([&] {
    remove_package_leftovers(package_download_folder());
    return !fs::exists(own_folder);
  })) << "a later start clears the folder away";
}

}  // namespace
}  // namespace quorrel::framework

#endif  // _WIN32
