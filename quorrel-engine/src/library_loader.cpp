/*
 * Wraps the loader's failure reports into LoaderError and owns a loaded library handle. The handle
 * can be moved but not shared, and it is unloaded when the owner is destroyed or assigned over.
 */
#include "quorrel/engine/library_loader.hpp"

#include <utility>

namespace quorrel {

LoaderError load_error(std::optional<std::string> cause) {
  // The message says so when the system gave no cause.
  if (!cause) return {"LoadLibraryExW failed, but system did not report the error", std::nullopt};
  return {"LoadLibraryExW failed", std::move(cause)};
}

LoaderError lookup_error(std::optional<std::string> cause) {
  if (!cause) return {"GetProcAddress failed, but system did not report the error", std::nullopt};
  return {"GetProcAddress failed", std::move(cause)};
}

// The source is left without a handle, so its destructor unloads nothing.
LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  // Self-assignment is skipped; otherwise the current library is unloaded before the other handle
  // is taken.
  if (this != &other) {
    unload();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

LoadedLibrary::~LoadedLibrary() { unload(); }

std::optional<std::filesystem::path> development_library_dir() {
  // The build sets the folder only for development builds; it is empty otherwise.
  const std::string_view dir = QUORREL_DEVELOPMENT_DIR;
  if (dir.empty()) return std::nullopt;
  return std::filesystem::path(dir) / "libs";
}

}  // namespace quorrel
