// For the Windows installer's test. Started with "install", the probe installs a copy of
// itself as an update through the platform's installer, which starts the copy and ends this
// program. The copy writes down where it runs from into the file that QUORREL_INSTALLED_REPORT
// names, and runs until that file is gone.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorrel/framework/updater/updater.hpp"

namespace fw = quorrel::framework;
namespace fs = std::filesystem;

namespace {

constexpr int kStaticsTornDown = 3;
constexpr int kInstallFailed = 4;

// Says so through the exit code when the program's static objects are torn down while it
// installs: the installer must end the program without that, for its threads still run.
struct TearDownWitness {
  bool installing = false;
  ~TearDownWitness() {
    if (installing) std::_Exit(kStaticsTornDown);
  }
} witness;

fs::path own_file() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

fs::path report_file() {
  wchar_t value[MAX_PATH + 1] = {};
  const DWORD length = GetEnvironmentVariableW(L"QUORREL_INSTALLED_REPORT", value, MAX_PATH + 1);
  return length == 0 || length > MAX_PATH ? fs::path() : fs::path(value);
}

int install_own_copy() {
  std::ifstream in(own_file(), std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  const auto installer = fw::platform_installer();
  fw::UpdateRelease release;
  release.target = "windows-x86_64-nsis";
  auto package = fw::PackageFile::create(fw::package_download_folder(), installer->package_extension(release));
  if (!package) {
    std::fprintf(stderr, "%s\n", package.error().c_str());
    return kInstallFailed;
  }
  if (auto stored = package->append(bytes); !stored) {
    std::fprintf(stderr, "%s\n", stored.error().c_str());
    return kInstallFailed;
  }
  witness.installing = true;
  auto installed = installer->install(*package, release);
  witness.installing = false;
  std::fprintf(stderr, "%s\n", installed ? "the installer returned" : installed.error().c_str());
  return kInstallFailed;
}

int run_as_installed() {
  const fs::path report = report_file();
  if (report.empty()) return 1;
  const fs::path written = report.wstring() + L".part";
  const std::u8string own = own_file().u8string();
  std::ofstream(written, std::ios::binary).write(reinterpret_cast<const char*>(own.data()),
                                                  static_cast<std::streamsize>(own.size()));
  if (!MoveFileExW(written.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING)) return 1;
  for (int i = 0; i < 1200 && fs::exists(report); ++i) Sleep(100);  // a test that failed still lets it go
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "install") return install_own_copy();
  return run_as_installed();
}
