#pragma once
// Loading a shared library of another product at run time and finding its functions by
// name. Only absolute paths are loaded: a bare or relative name would let the working
// folder or the search path pick the file. Each platform has its own file behind this
// interface (dlopen/dlsym here, LoadLibraryExW/GetProcAddress on Windows); the error texts
// are the same on both.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorrel/core/result.hpp"

namespace quorrel {

// A failure of the loader. `text` is one of the loader's fixed texts and is what callers
// show and log; the platform's own description travels beside it as `cause`, so the shown
// text never depends on the system's language or wording.
struct LoaderError {
  std::string text;
  std::optional<std::string> cause;
};

template <class T>
using LoaderResult = std::expected<T, LoaderError>;

// "LoadLibraryExW failed", or "LoadLibraryExW failed, but system did not report the error"
// when there is no cause.
LoaderError load_error(std::optional<std::string> cause);
// "GetProcAddress failed", or "GetProcAddress failed, but system did not report the error"
// when there is no cause.
LoaderError lookup_error(std::optional<std::string> cause);

// One loaded library; unloaded when dropped. Move-only, so it is unloaded exactly once.
class LoadedLibrary {
 public:
  // Errors: load_error(); a path that is not absolute is refused with that as the cause.
  static LoaderResult<LoadedLibrary> load(const std::filesystem::path& path);

  LoadedLibrary(LoadedLibrary&& other) noexcept;
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

  // The address of an export; errors: lookup_error().
  LoaderResult<void*> symbol(const char* name) const;

  // Typed form of symbol(); F is a function pointer type.
  template <class F>
  LoaderResult<F> function(const char* name) const {
    auto address = symbol(name);
    if (!address) return std::unexpected(std::move(address.error()));
    return reinterpret_cast<F>(*address);
  }

  // Unloads now (an unload error is ignored); idempotent.
  void unload();

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The file name this platform gives the virtual-camera library.
std::string_view vcam_library_file_name();

// Where development builds also look for other products' libraries ("libs" of the
// development folder chosen at build time); nothing in other builds.
std::optional<std::filesystem::path> development_library_dir();

}  // namespace quorrel
