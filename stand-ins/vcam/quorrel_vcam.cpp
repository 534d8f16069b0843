// Stand-in for the virtual-camera library: the four exports of the real one, one camera at
// a time across all processes (an exclusive lock on a file), and a control folder through
// which tests and people steer and watch it. See README.md.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define QR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Camera {
  std::string dir;
  int width = 0;
  int height = 0;
  int lock_fd = -1;
  uint64_t frames = 0;
};

// The control folder: QUORREL_VCAM_CONTROL when set, else "quorrel_vcam-control" beside
// this library.
std::string control_dir() {
  if (const char* dir = std::getenv("QUORREL_VCAM_CONTROL"); dir != nullptr && *dir != '\0') return dir;
  Dl_info info{};
  std::string here = ".";
  if (::dladdr(reinterpret_cast<void*>(&control_dir), &info) != 0 && info.dli_fname != nullptr) {
    here = info.dli_fname;
    const auto slash = here.rfind('/');
    here = slash == std::string::npos ? std::string(".") : here.substr(0, slash);
  }
  return here + "/quorrel_vcam-control";
}

std::string path_in(const Camera& camera, const char* name) { return camera.dir + "/" + name; }

// Replaces a small file's content; failures only cost the tests their view.
void write_file(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (ok) ::rename(part.c_str(), path.c_str());
}

[[maybe_unused]] bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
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
  write_file(path_in(camera, "last-frame.ppm"), text);
}

}  // namespace

#ifndef QUORREL_VCAM_WITHOUT_qrCreateCamera
QR_EXPORT void* qrCreateCamera(int32_t width, int32_t height, float fps) {
  if (width <= 0 || height <= 0 || !(fps > 0.0f)) return nullptr;
  auto* camera = new Camera;
  camera->dir = control_dir();
  camera->width = width;
  camera->height = height;
  ::mkdir(camera->dir.c_str(), 0755);
  camera->lock_fd = ::open(path_in(*camera, "camera.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Each create opens the file anew, so a second camera in the same process is refused too.
  if (camera->lock_fd < 0 || ::flock(camera->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (camera->lock_fd >= 0) ::close(camera->lock_fd);
    delete camera;
    return nullptr;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(camera->lock_fd, 0) == 0) (void)!::pwrite(camera->lock_fd, pid.data(), pid.size(), 0);
  write_file(path_in(*camera, "frames"), "0\n");
  return camera;
}
#endif

#ifndef QUORREL_VCAM_WITHOUT_qrSendFrame
QR_EXPORT void qrSendFrame(void* handle, const uint8_t* bgr) {
  if (handle == nullptr || bgr == nullptr) return;
  auto* camera = static_cast<Camera*>(handle);
  camera->frames += 1;
  write_file(path_in(*camera, "frames"), std::to_string(camera->frames) + "\n");
  const std::string request = path_in(*camera, "snapshot");
  if (file_exists(request)) {
    write_snapshot(*camera, bgr);
    ::unlink(request.c_str());
  }
}
#endif

#ifndef QUORREL_VCAM_WITHOUT_qrIsConnected
QR_EXPORT uint8_t qrIsConnected(void* handle) {
  if (handle == nullptr) return 0;
  auto* camera = static_cast<Camera*>(handle);
  const int fd = ::open(path_in(*camera, "connected").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char first = 0;
  const bool read_one = ::read(fd, &first, 1) == 1;
  ::close(fd);
  return read_one && first == '1' ? 1 : 0;
}
#endif

#ifndef QUORREL_VCAM_WITHOUT_qrDeleteCamera
QR_EXPORT void qrDeleteCamera(void* handle) {
  if (handle == nullptr) return;
  auto* camera = static_cast<Camera*>(handle);
  ::close(camera->lock_fd);  // gives up the lock
  delete camera;
}
#endif
