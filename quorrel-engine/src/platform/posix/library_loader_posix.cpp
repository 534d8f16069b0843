// Shared libraries through the dynamic linker. A path with a slash is never searched for,
// and only absolute paths get here.
#ifndef _WIN32

#include <dlfcn.h>

#include "quorrel/engine/library_loader.hpp"

namespace quorrel {
namespace {

std::optional<std::string> take_dl_error() {
  if (const char* text = ::dlerror()) return std::string(text);
  return std::nullopt;
}

}  // namespace

LoaderResult<LoadedLibrary> LoadedLibrary::load(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(load_error("not an absolute path: \"" + path.string() + "\""));
  (void)::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(load_error(take_dl_error()));
  return LoadedLibrary(handle);
}

LoaderResult<void*> LoadedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return std::unexpected(lookup_error("library not loaded"));
  (void)::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return std::unexpected(lookup_error(take_dl_error()));
  return address;
}

void LoadedLibrary::unload() {
  if (handle_ == nullptr) return;
  (void)::dlclose(handle_);
  handle_ = nullptr;
}

std::string_view vcam_library_file_name() { return "quorrel_vcam.so"; }

}  // namespace quorrel

#endif  // !_WIN32
