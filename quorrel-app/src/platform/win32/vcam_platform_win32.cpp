// The class registry and the elevated start on Windows: the merged class view of the
// registry, and regsvr32 from the system folder started through ShellExecuteExW with the
// "runas" verb, hidden, waited for without a time limit.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "quorrel/app/shell/vcam_platform.hpp"

namespace quorrel {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kValueBytes = 1024 * sizeof(wchar_t);

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

class RegistryClasses final : public ClassRegistry {
 public:
  std::optional<std::string> default_value(std::string_view key) const override {
    const std::wstring wide_key = widen(key);
    wchar_t buffer[kValueBytes / sizeof(wchar_t)] = {};
    DWORD size = kValueBytes;
    const LSTATUS status =
        RegGetValueW(HKEY_CLASSES_ROOT, wide_key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size);
    if (status != ERROR_SUCCESS) return std::nullopt;
    // The size counts bytes with the terminating zero.
    const std::size_t units = size < sizeof(wchar_t) ? 0 : size / sizeof(wchar_t) - 1;
    return narrow(std::wstring_view(buffer, units));
  }
};

// One argument of a command line as the C runtime splits it again: switches stay bare,
// everything else goes in double quotes, with the backslashes before a quote doubled.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.front() == L'/' && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

class ShellRunner final : public ElevatedRunner {
 public:
  ElevatedOutcome run(const fs::path& program, const std::vector<Argument>& args) override {
    std::wstring parameters;
    for (const Argument& arg : args) {
      if (!parameters.empty()) parameters += L' ';
      parameters += quoted(arg);
    }
    const std::wstring file = program.native();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) return ElevatedOutcome{ElevatedOutcome::Kind::Declined, 1};
    if (info.hProcess == nullptr || info.hProcess == INVALID_HANDLE_VALUE) {
      return ElevatedOutcome{ElevatedOutcome::Kind::NoProcess, 1};
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    if (!GetExitCodeProcess(info.hProcess, &code)) code = 1;
    CloseHandle(info.hProcess);
    return ElevatedOutcome{ElevatedOutcome::Kind::Exited, static_cast<uint32_t>(code)};
  }
};

}  // namespace

std::shared_ptr<ClassRegistry> platform_class_registry() { return std::make_shared<RegistryClasses>(); }
std::shared_ptr<ElevatedRunner> platform_elevated_runner() { return std::make_shared<ShellRunner>(); }

// By its full path in the system folder: a bare name would let the search path (the
// working folder among others) pick what runs with administrator rights.
fs::path platform_registration_program() {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return fs::path(L"C:\\Windows\\System32\\regsvr32.exe");
  return fs::path(std::wstring(folder, length)) / L"regsvr32.exe";
}

std::optional<fs::path> final_path(const fs::path& path) {
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  if (length >= buffer.size()) {
    buffer.assign(length + 1, L'\0');
    length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(file);
  if (length == 0 || length >= buffer.size()) return std::nullopt;
  buffer.resize(length);
  return fs::path(buffer);
}

std::string path_text(const fs::path& path) { return narrow(path.native()); }

}  // namespace quorrel

#endif
