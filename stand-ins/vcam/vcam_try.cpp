// Tries to create a camera with a virtual-camera library, as a second program would.
// Usage: vcam-try LIBRARY [hold]
//   hold: keep a created camera until standard input ends (the caller closes its pipe).
// Prints "camera created" or "no camera" on a line of its own.
// Exit status: 0 camera created, 1 the library gave no camera, 2 library or export missing.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || (argc > 2 && std::strcmp(argv[2], "hold") != 0)) {
    std::fprintf(stderr, "usage: %s LIBRARY [hold]\n", argv[0]);
    return 2;
  }
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  using Create = void* (*)(int32_t, int32_t, float);
  using Delete = void (*)(void*);
  auto create = reinterpret_cast<Create>(::dlsym(library, "qrCreateCamera"));
  auto destroy = reinterpret_cast<Delete>(::dlsym(library, "qrDeleteCamera"));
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
  if (argc > 2) {
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
  }
  destroy(camera);
  ::dlclose(library);
  return 0;
}
