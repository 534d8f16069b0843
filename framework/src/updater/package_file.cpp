#include "quorrel/framework/updater/package_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace quorrel::framework {

namespace {

constexpr std::size_t kReadPiece = 1 << 20;

std::string with_errno(const std::string& what) { return what + " (Fehler " + std::to_string(errno) + ")"; }

}  // namespace

Result<PackageFile> PackageFile::create(const std::filesystem::path& folder) {
  if (folder.empty()) return error("Update: kein Ordner für den Download angegeben");
  std::string name = (folder / ".quorrel-update-XXXXXX").string();
  // A new name of its own (O_EXCL), for its owner alone whatever the umask.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return error(with_errno("Update kann nicht im Programmordner gespeichert werden"));
  ::fchmod(fd, 0600);
  return PackageFile(fd, name);
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})), size_(other.size_) {}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> PackageFile::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return error(with_errno("Update kann nicht gespeichert werden"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> PackageFile::verify(const MinisignPublicKey& key, const MinisignSignature& signature) const {
  if (signature.prehashed) {
    MinisignPrehash prehash;
    std::vector<std::uint8_t> piece(kReadPiece);
    for (std::uint64_t offset = 0; offset < size_;) {
      const ssize_t n = ::pread(fd_, piece.data(), piece.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return error(with_errno("Update kann nicht gelesen werden"));
      prehash.update(std::span(piece.data(), static_cast<std::size_t>(n)));
      offset += static_cast<std::uint64_t>(n);
    }
    const auto digest = prehash.finish();
    return verify_minisign_prehashed(key, signature, digest);
  }
  // The legacy form signs the bytes themselves, so they must be at hand as a whole: they
  // are mapped from the file, which the system can drop from memory again at any time.
  if (size_ == 0) return verify_minisign(key, signature, {});
  void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (mapped == MAP_FAILED) return error(with_errno("Update kann nicht gelesen werden"));
  auto verified = verify_minisign(key, signature, std::span(static_cast<const std::uint8_t*>(mapped), size_));
  ::munmap(mapped, size_);
  return verified;
}

}  // namespace quorrel::framework
