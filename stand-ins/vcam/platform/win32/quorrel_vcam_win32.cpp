// The stand-in virtual-camera library as a Windows DLL: the same four exports, the same
// one camera at a time across all processes (an exclusive lock on a file) and the same
// control folder as the shared library of ../../quorrel_vcam.cpp, in Windows terms. Paths
// are wide throughout, so a control folder with any name works.
#include <windows.h>

#include <cstdint>
#include <string>

#define QR_EXPORT extern "C" __declspec(dllexport)

namespace {

struct Camera {
  std::wstring dir;
  int width = 0;
  int height = 0;
  HANDLE lock = INVALID_HANDLE_VALUE;
  uint64_t frames = 0;
};

// The lock sits far past the file's end, so that others can still read the owner's
// process id from the file.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

std::wstring environment_value(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

// The control folder: QUORREL_VCAM_CONTROL when set, else "quorrel_vcam-control" beside
// this library.
std::wstring control_dir() {
  if (std::wstring dir = environment_value(L"QUORREL_VCAM_CONTROL"); !dir.empty()) return dir;
  HMODULE self = nullptr;
  std::wstring here = L".";
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&control_dir), &self)) {
    std::wstring file(MAX_PATH, L'\0');
    DWORD n = 0;
    while ((n = GetModuleFileNameW(self, file.data(), static_cast<DWORD>(file.size()))) == file.size()) {
      file.resize(file.size() * 2);
    }
    if (n != 0) {
      file.resize(n);
      const auto slash = file.find_last_of(L"\\/");
      here = slash == std::wstring::npos ? std::wstring(L".") : file.substr(0, slash);
    }
  }
  return here + L"\\quorrel_vcam-control";
}

std::wstring path_in(const Camera& camera, const wchar_t* name) { return camera.dir + L"\\" + name; }

// Replaces a small file's content; failures only cost the tests their view.
void write_file(const std::wstring& path, const std::string& text) {
  const std::wstring part = path + L".part";
  HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  CloseHandle(file);
  if (ok) MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

[[maybe_unused]] bool file_exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The picture as a PPM file (red, green, blue), which common viewers open.
[[maybe_unused]] void write_snapshot(const Camera& camera, const uint8_t* bgr) {
  std::string text = "P6\n" + std::to_string(camera.width) + " " + std::to_string(camera.height) + "\n255\n";
  const std::size_t pixels = static_cast<std::size_t>(camera.width) * static_cast<std::size_t>(camera.height);
  const std::size_t header = text.size();
  text.resize(header + pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    text[header + 3 * i] = static_cast<char>(bgr[3 * i + 2]);
    text[header + 3 * i + 1] = static_cast<char>(bgr[3 * i + 1]);
    text[header + 3 * i + 2] = static_cast<char>(bgr[3 * i]);
  }
  write_file(path_in(camera, L"last-frame.ppm"), text);
}

}  // namespace

#ifndef QUORREL_VCAM_WITHOUT_qrCreateCamera
QR_EXPORT void* qrCreateCamera(int32_t width, int32_t height, float fps) {
  if (width <= 0 || height <= 0 || !(fps > 0.0f)) return nullptr;
  auto* camera = new Camera;
  camera->dir = control_dir();
  camera->width = width;
  camera->height = height;
  CreateDirectoryW(camera->dir.c_str(), nullptr);
  camera->lock = CreateFileW(path_in(*camera, L"camera.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  // Each create opens the file anew and locks belong to handles, so a second camera in the
  // same process is refused too.
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (camera->lock == INVALID_HANDLE_VALUE ||
      !LockFileEx(camera->lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (camera->lock != INVALID_HANDLE_VALUE) CloseHandle(camera->lock);
    delete camera;
    return nullptr;
  }
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  if (SetFilePointer(camera->lock, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(camera->lock)) {
    (void)WriteFile(camera->lock, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
  write_file(path_in(*camera, L"frames"), "0\n");
  return camera;
}
#endif

#ifndef QUORREL_VCAM_WITHOUT_qrSendFrame
QR_EXPORT void qrSendFrame(void* handle, const uint8_t* bgr) {
  if (handle == nullptr || bgr == nullptr) return;
  auto* camera = static_cast<Camera*>(handle);
  camera->frames += 1;
  write_file(path_in(*camera, L"frames"), std::to_string(camera->frames) + "\n");
  const std::wstring request = path_in(*camera, L"snapshot");
  if (file_exists(request)) {
    write_snapshot(*camera, bgr);
    DeleteFileW(request.c_str());
  }
}
#endif

#ifndef QUORREL_VCAM_WITHOUT_qrIsConnected
QR_EXPORT uint8_t qrIsConnected(void* handle) {
  if (handle == nullptr) return 0;
  auto* camera = static_cast<Camera*>(handle);
  HANDLE file = CreateFileW(path_in(*camera, L"connected").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  char first = 0;
  DWORD read = 0;
  const bool read_one = ReadFile(file, &first, 1, &read, nullptr) && read == 1;
  CloseHandle(file);
  return read_one && first == '1' ? 1 : 0;
}
#endif

#ifndef QUORREL_VCAM_WITHOUT_qrDeleteCamera
QR_EXPORT void qrDeleteCamera(void* handle) {
  if (handle == nullptr) return;
  auto* camera = static_cast<Camera*>(handle);
  CloseHandle(camera->lock);  // gives up the lock
  delete camera;
}
#endif
