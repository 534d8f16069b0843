/*
 * Stores a downloaded update package in a uniquely named file beside the program and reads it back
 * for verification. create makes the file new, private to its owner, and locked. append writes the
 * body as it arrives and counts size_, which read_pieces and read_whole use as the file's length.
 * The destructor closes the descriptor and unlinks the path unless a move has emptied it.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "quorrel/framework/paths.hpp"
#include "quorrel/framework/updater/package_file.hpp"

namespace quorrel::framework {

namespace {

constexpr std::size_t kReadPiece = 1 << 20;

std::string with_errno(const std::string& what) { return what + " (Fehler " + std::to_string(errno) + ")"; }

}  // namespace

Result<PackageFile> PackageFile::create(const std::filesystem::path& folder, std::string_view extension) {
  if (folder.empty()) return error("Update: kein Ordner für den Download angegeben");
  // mkostemps replaces the six X's, with the extension length passed as the suffix so they stay
  // just before it: ".quorrel-update-XXXXXX.exe" has a suffix of 4.
  std::string name = (folder / ".quorrel-update-XXXXXX").string();
  name += extension;
  // A new name of its own (O_EXCL), for its owner alone whatever the umask, and closed in
  // every program this one starts while the download runs.
  const int fd = ::mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd < 0) return error(with_errno("Update kann nicht im Programmordner gespeichert werden"));
  ::fchmod(fd, 0600);
  // Marks the download as under way for the cleanup of leftovers; a fresh file cannot be
  // locked by anyone else yet.
  ::flock(fd, LOCK_EX | LOCK_NB);
  return PackageFile(fd, name);
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : file_(std::exchange(other.file_, -1)), path_(std::exchange(other.path_, {})), size_(other.size_) {}

PackageFile::~PackageFile() {
  close();
  if (!path_.empty()) ::unlink(path_.c_str());
}

void PackageFile::close() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

Result<void> PackageFile::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_, bytes.data(), bytes.size());
    // A write interrupted by a signal is tried again. A zero or negative result is a failure, and
    // a short write continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return error(with_errno("Update kann nicht gespeichert werden"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> PackageFile::read_pieces(const std::function<void(Piece)>& use) const {
  std::vector<std::uint8_t> piece(kReadPiece);
  // Reads by explicit offset up to size_, in pieces of at most 1 MiB; a zero read before size_ is
  // reached counts as a failure.
  for (std::uint64_t offset = 0; offset < size_;) {
    const ssize_t n = ::pread(file_, piece.data(), piece.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return error(with_errno("Update kann nicht gelesen werden"));
    use(Piece(piece.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> PackageFile::read_whole(const std::function<Result<void>(Piece)>& use) const {
  void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file_, 0);
  if (mapped == MAP_FAILED) return error(with_errno("Update kann nicht gelesen werden"));
  auto result = use(Piece(static_cast<const std::uint8_t*>(mapped), size_));
  ::munmap(mapped, size_);
  return result;
}

std::filesystem::path package_download_folder() { return executable_path().parent_path(); }

}  // namespace quorrel::framework

#endif  // _WIN32
