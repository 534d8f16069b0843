#pragma once
// A downloaded update package on its way to the installer: a fresh file that only its
// owner can read or write, in a folder the updater chooses (the program's own). The
// package is written into it as it arrives, verified by reading it back, and the file is
// removed again on every way out unless an installer took it over.
#include <cstdint>
#include <filesystem>
#include <span>

#include "quorrel/framework/result.hpp"
#include "quorrel/framework/updater/minisign.hpp"

namespace quorrel::framework {

class PackageFile {
 public:
  static Result<PackageFile> create(const std::filesystem::path& folder);
  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  PackageFile(const PackageFile&) = delete;
  ~PackageFile();

  Result<void> append(std::span<const std::uint8_t> bytes);
  // Reads the whole file back and checks it against the signature.
  Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& signature) const;

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // The installer moved the file away: nothing is left to remove.
  void taken_over() { path_.clear(); }

 private:
  PackageFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

}  // namespace quorrel::framework
