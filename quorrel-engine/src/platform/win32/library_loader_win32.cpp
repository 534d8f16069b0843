// Shared libraries through the Windows loader. The library itself comes from its absolute
// path; its own dependencies are looked for beside it and in the system folder only, never
// in the working folder or along PATH.
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "quorrel/engine/library_loader.hpp"

namespace quorrel {
namespace {

// The system's message for the calling thread's last error, or nothing when it set none.
std::optional<std::string> last_error_text() {
  const DWORD code = GetLastError();
  if (code == 0) return std::nullopt;
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      text.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace

LoaderResult<LoadedLibrary> LoadedLibrary::load(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(load_error("not an absolute path: \"" + path.string() + "\""));
  SetLastError(0);
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return std::unexpected(load_error(last_error_text()));
  return LoadedLibrary(reinterpret_cast<void*>(module));
}

LoaderResult<void*> LoadedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return std::unexpected(lookup_error("library not loaded"));
  SetLastError(0);
  FARPROC address = GetProcAddress(reinterpret_cast<HMODULE>(handle_), name);
  if (address == nullptr) return std::unexpected(lookup_error(last_error_text()));
  return reinterpret_cast<void*>(address);
}

void LoadedLibrary::unload() {
  if (handle_ == nullptr) return;
  (void)FreeLibrary(reinterpret_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

std::string_view vcam_library_file_name() { return "quorrel_vcam.dll"; }

}  // namespace quorrel

#endif  // _WIN32
