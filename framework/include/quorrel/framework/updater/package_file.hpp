#pragma once
// A downloaded update package on its way to the installer: a fresh file that only its
// owner can read or write, in the folder the platform's installer needs it in. The package
// is written into it as it arrives, verified by reading it back, and the file is removed
// again on every way out unless an installer took it over.
//
// On Linux the package file lies in the download folder itself, named ".quorrel-update-"
// and six letters or digits (and the extension the installer asks for, if any). On Windows
// each download gets a fresh folder of that name inside the download folder, which holds
// nothing but the package, under the name it is started by ("quorrel-setup" and the kind's
// extension): an installer that loads libraries from its own folder finds only its own. A
// download that never ended (the program was quit, crashed or lost power) leaves its file or
// folder behind; remove_package_leftovers clears them away.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "quorrel/framework/result.hpp"
#include "quorrel/framework/updater/minisign.hpp"

namespace quorrel::framework {

#ifdef _WIN32
using NativeFile = void*;  // HANDLE
#else
using NativeFile = int;  // file descriptor
#endif

class PackageFile {
 public:
  // A new file of its own in the folder (on Windows in a new folder of its own inside it),
  // never inherited by a program this one starts. While it is open no cleanup removes it,
  // in this process or another.
  static Result<PackageFile> create(const std::filesystem::path& folder, std::string_view extension = {});
  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  PackageFile(const PackageFile&) = delete;
  ~PackageFile();

  Result<void> append(std::span<const std::uint8_t> bytes);
  // Reads the whole file back and checks it against the signature.
  Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature) const;

  const std::filesystem::path& path() const { return path_; }
  NativeFile native_file() const { return file_; }
  std::uint64_t size() const { return size_; }
  // Lets go of the file but keeps it, for an installer that is started from it.
  void close();
  // The installer moved the file away or runs from it: nothing is left to remove (the
  // cleanup of leftovers takes it, and its folder, once no installer runs from it).
  void taken_over() { path_.clear(); }

 private:
  PackageFile(NativeFile file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}
  using Piece = std::span<const std::uint8_t>;
  // Hands the file's bytes to the callback in pieces, from the start.
  Result<void> read_pieces(const std::function<void(Piece)>& piece) const;
  // Hands the whole file to the callback at once (mapped, not read into memory).
  Result<void> read_whole(const std::function<Result<void>(Piece)>& use) const;

  NativeFile file_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

// The folder packages download into: beside the program on Linux (the installer renames the
// package over it), the user's own temporary folder on Windows (a per-machine installation's
// folder cannot be written by its users; each download makes a folder of its own in it).
std::filesystem::path package_download_folder();

// Removes what downloads left in the folder that no download has open: package files beside
// the program on Linux (regular files of that name only, never links, folders or other names);
// on Windows the downloads' own folders with their package (real folders of that name only,
// never links or junctions; a file in them that is not a package stays, and so does the
// folder then) and the loose package files of the earlier layout, asking the system only for
// names that start like ours (a temporary folder may hold tens of thousands of entries). A
// folder that cannot be read or written is left as it is, without a word.
void remove_package_leftovers(const std::filesystem::path& folder);

}  // namespace quorrel::framework
