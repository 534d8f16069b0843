// The Windows installer: the verified package is copied into a fresh folder inside the
// user's own temporary folder (no other user can write there) under the name its kind
// needs, started, and the program ends so the installer can replace it. An .msi goes through the system's msiexec by its
// absolute path; never through a search of the working folder or PATH.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "quorrel/framework/updater/updater.hpp"

namespace quorrel::framework {

namespace {

std::string last_error_text(const char* what) { return std::string(what) + " (Fehler " + std::to_string(GetLastError()) + ")"; }

class WindowsInstaller final : public PackageInstaller {
 public:
  std::vector<std::string> targets() const override {
    return {"windows-x86_64-nsis", "windows-x86_64-msi", "windows-x86_64"};
  }

  Result<void> install(PackageFile& package, const UpdateRelease& release) override {
    const bool msi = release.target == "windows-x86_64-msi";
    wchar_t temp[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH, temp) == 0) return error(last_error_text("temporary folder not found"));
    std::wstring folder;
    for (int attempt = 0; attempt < 16 && folder.empty(); ++attempt) {
      std::wstring candidate = std::wstring(temp) + L"quorrel-update-" + std::to_wstring(GetCurrentProcessId()) +
                               L"-" + std::to_wstring(GetTickCount64() + attempt);
      if (CreateDirectoryW(candidate.c_str(), nullptr)) folder = candidate;
    }
    if (folder.empty()) return error(last_error_text("cannot create the update folder"));
    const std::wstring file = folder + (msi ? L"\\quorrel-setup.msi" : L"\\quorrel-setup.exe");
    if (!CopyFileW(package.path().c_str(), file.c_str(), TRUE)) return error(last_error_text("cannot write the update"));

    std::wstring program = file;
    std::wstring parameters;
    if (msi) {
      wchar_t system[MAX_PATH + 1] = {};
      if (GetSystemDirectoryW(system, MAX_PATH) == 0) return error(last_error_text("system folder not found"));
      program = std::wstring(system) + L"\\msiexec.exe";
      parameters = L"/i \"" + file + L"\"";
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return error(last_error_text("the installer could not be started"));
    std::exit(0);
  }
};

}  // namespace

std::shared_ptr<PackageInstaller> platform_installer() { return std::make_shared<WindowsInstaller>(); }

}  // namespace quorrel::framework

#endif  // _WIN32
