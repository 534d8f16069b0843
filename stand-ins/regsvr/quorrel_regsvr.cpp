// Stand-in for the system's registration program, for the virtual-camera library:
//
//   quorrel-regsvr [/s] [/u] <library>
//
// loads the library, checks that it is the virtual camera (it exports qrCreateCamera) and
// writes the camera's class with the library's absolute path into the file-backed class
// registry (/u removes it again), the way the real library registers itself when the
// system's program runs it. /s: no message. Exit codes as the system's program gives them:
// 0 done, 1 bad arguments, 3 the library cannot be loaded, 4 it is not the virtual
// camera, 5 the registry cannot be written.
//
// The registry: the JSON file named by QUORREL_CLASS_REGISTRY, else
// "quorrel-class-registry.json" in $XDG_CONFIG_HOME (or ~/.config); an object from key to
// default value.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

constexpr const char* kClassKey = "CLSID\\{99d9c48e-fb3a-48f5-bf86-ec3eb46a86d3}\\InprocServer32";

enum Exit { kDone = 0, kBadArguments = 1, kNotLoaded = 3, kNotTheCamera = 4, kNotWritten = 5 };

fs::path registry_file() {
  if (const char* file = std::getenv("QUORREL_CLASS_REGISTRY"); file != nullptr && file[0] == '/') return file;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return fs::path(config) / "quorrel-class-registry.json";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".config" / "quorrel-class-registry.json";
}

// Under an exclusive lock: read, change, write to a temporary file and rename it over the
// old one, so a reader sees the old or the new registry, never half of one.
bool change_registry(const std::string& value, bool remove) {
  const fs::path file = registry_file();
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  const std::string lock_name = file.string() + ".lock";
  const int lock = ::open(lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return false;

  nlohmann::json classes = nlohmann::json::object();
  if (std::ifstream in(file, std::ios::binary); in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) classes = std::move(parsed);
  }
  if (remove) {
    classes.erase(kClassKey);
  } else {
    classes[kClassKey] = value;
  }
  const std::string part = file.string() + ".part";
  bool written = false;
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << classes.dump(2) << '\n';
    out.close();
    written = static_cast<bool>(out);
  }
  written = written && std::rename(part.c_str(), file.c_str()) == 0;
  ::close(lock);
  return written;
}

int finish(int code, bool silent, const std::string& message) {
  if (!silent) std::printf("%s\n", message.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  bool silent = false;
  bool remove = false;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "/s" || arg == "/S") {
      silent = true;
    } else if (arg == "/u" || arg == "/U") {
      remove = true;
    } else if (!arg.empty() && library.empty()) {
      library = arg;
    } else {
      return finish(kBadArguments, silent, "unexpected argument: " + arg);
    }
  }
  if (library.empty()) return finish(kBadArguments, silent, "usage: quorrel-regsvr [/s] [/u] <library>");

  // The path the library was loaded by, as the loader reports a module's own file.
  const std::string absolute = fs::absolute(fs::path(library)).lexically_normal().string();
  void* handle = ::dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return finish(kNotLoaded, silent, std::string("cannot load ") + absolute + ": " + (why ? why : "unknown"));
  }
  const bool camera = ::dlsym(handle, "qrCreateCamera") != nullptr;
  ::dlclose(handle);
  if (!camera) return finish(kNotTheCamera, silent, absolute + " is not the virtual-camera library");
  if (!change_registry(absolute, remove)) {
    return finish(kNotWritten, silent, "cannot write the class registry " + registry_file().string());
  }
  return finish(kDone, silent, remove ? "unregistered " + absolute : "registered " + absolute);
}
