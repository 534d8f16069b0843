// The Windows installer: the package downloaded into a fresh folder of its own inside the
// user's own temporary folder (no other user can write there, and no other program's files
// lie beside it for the installer to load) under a name with the extension its kind needs,
// and it is started from that very file, the one that was verified: no second copy that
// could differ. The program then ends so the installer can replace it; the file and its
// folder are cleared away at a later start, once the installer no longer runs from it. An
// .msi goes through the system's msiexec by its absolute path; never through a search of the
// working folder or PATH.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "quorrel/framework/process_end.hpp"
#include "quorrel/framework/updater/updater.hpp"

namespace quorrel::framework {

namespace {

std::string last_error_text(const char* what) { return std::string(what) + " (Fehler " + std::to_string(GetLastError()) + ")"; }

bool is_msi(const UpdateRelease& release) { return release.target == "windows-x86_64-msi"; }

class WindowsInstaller final : public PackageInstaller {
 public:
  std::vector<std::string> targets() const override {
    return {"windows-x86_64-nsis", "windows-x86_64-msi", "windows-x86_64"};
  }

  std::string package_extension(const UpdateRelease& release) const override { return is_msi(release) ? ".msi" : ".exe"; }

  Result<void> install(PackageFile& package, const UpdateRelease& release) override {
    const std::wstring file = package.path().wstring();
    std::wstring program = file;
    std::wstring parameters;
    if (is_msi(release)) {
      wchar_t system[MAX_PATH + 1] = {};
      if (GetSystemDirectoryW(system, MAX_PATH) == 0) return error(last_error_text("system folder not found"));
      program = std::wstring(system) + L"\\msiexec.exe";
      parameters = L"/i \"" + file + L"\"";
    }
    // Windows starts nothing from a file that is still open for writing.
    package.close();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return error(last_error_text("the installer could not be started"));
    package.taken_over();
    // Ends as after the window loop: the engine's threads still run, so nothing static is
    // torn down underneath them.
    end_process(0);
  }
};

}  // namespace

std::shared_ptr<PackageInstaller> platform_installer() { return std::make_shared<WindowsInstaller>(); }

}  // namespace quorrel::framework

#endif  // _WIN32
