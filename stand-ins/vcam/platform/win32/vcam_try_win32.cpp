// Tries to create a camera with a virtual-camera DLL, as a second program would; the
// Windows form of ../../vcam_try.cpp.
// Usage: vcam-try LIBRARY [SECONDS]   (SECONDS: how long to keep a created camera)
// Exit status: 0 camera created, 1 the library gave no camera, 2 library or export missing.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vcam-try LIBRARY [SECONDS]\n");
    return 2;
  }
  HMODULE library = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    std::fprintf(stderr, "LoadLibraryExW failed: error %lu\n", GetLastError());
    return 2;
  }
  using Create = void* (*)(int32_t, int32_t, float);
  using Delete = void (*)(void*);
  auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(library, "qrCreateCamera")));
  auto destroy = reinterpret_cast<Delete>(reinterpret_cast<void*>(GetProcAddress(library, "qrDeleteCamera")));
  if (create == nullptr || destroy == nullptr) {
    std::fprintf(stderr, "export missing\n");
    return 2;
  }
  void* camera = create(1280, 720, 30.0f);
  if (camera == nullptr) {
    std::printf("no camera\n");
    return 1;
  }
  std::printf("camera created\n");
  std::fflush(stdout);
  if (argc > 2) Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000);
  destroy(camera);
  FreeLibrary(library);
  return 0;
}
