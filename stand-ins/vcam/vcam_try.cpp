// Tries to create a camera with a virtual-camera library, as a second program would.
// Usage: vcam-try LIBRARY [SECONDS]   (SECONDS: how long to keep a created camera)
// Exit status: 0 camera created, 1 the library gave no camera, 2 library or export missing.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIBRARY [SECONDS]\n", argv[0]);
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
  if (argc > 2) ::sleep(static_cast<unsigned>(std::atoi(argv[2])));
  destroy(camera);
  ::dlclose(library);
  return 0;
}
