#pragma once
// Loading a shared library of another product at run time and finding its functions by
// name. Only absolute paths are loaded: a bare or relative name would let the working
// folder or the search path pick the file. Each platform has its own file behind this
// interface (dlopen/dlsym here, LoadLibraryExW/GetProcAddress on Windows); the error texts
// are the same on both.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorrel/core/result.hpp"

namespace quorrel {

// One loaded library; unloaded when dropped. Move-only, so it is unloaded exactly once.
class LoadedLibrary {
 public:
  // "LoadLibraryExW failed: {cause}" or "LoadLibraryExW failed, but system did not report
  // the error". A path that is not absolute is refused with the first form.
  static Result<LoadedLibrary> load(const std::filesystem::path& path);

  LoadedLibrary(LoadedLibrary&& other) noexcept;
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

  // The address of an export: "GetProcAddress failed: {cause}" or "GetProcAddress failed,
  // but system did not report the error".
  Result<void*> symbol(const char* name) const;

  // Typed form of symbol(); F is a function pointer type.
  template <class F>
  Result<F> function(const char* name) const {
    auto address = symbol(name);
    if (!address) return fail(std::move(address.error()));
    return reinterpret_cast<F>(*address);
  }

  // Unloads now (an unload error is ignored); idempotent.
  void unload();

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The loader's texts, with the platform's cause when it reported one.
std::string load_error_text(std::optional<std::string> cause);
std::string lookup_error_text(std::optional<std::string> cause);

// The file name this platform gives the virtual-camera library.
std::string_view vcam_library_file_name();

// Where development builds also look for other products' libraries ("libs" of the
// development folder chosen at build time); nothing in other builds.
std::optional<std::filesystem::path> development_library_dir();

}  // namespace quorrel
