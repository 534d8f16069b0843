// Small-file reading and replacing on POSIX systems.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "quorrel/core/file_io.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;

// Owns one POSIX file descriptor and closes it on destruction unless it is negative; copying is
// deleted so two owners never close the same number.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and answers whether closing reported no error (a late write error shows here).
  bool close() {
    const int fd = fd_;
    // Clearing fd_ before closing keeps the destructor from closing the number again, even when
    // this close fails.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Loops because write may store fewer bytes than asked; EINTR retries, while an error or a
// zero-byte write returns false. An empty span returns true at once.
bool write_all(int fd, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void sync_folder(const fs::path& folder) {
  // An empty folder means the current one; failing to open or sync the folder is ignored.
  const Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

std::FILE* open_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::expected<std::string, ReadFailure> read_small_file(const fs::path& path, std::size_t max_bytes) {
  // Non-blocking, so opening a pipe with no writer returns at once; it is refused below.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Only an open failing with EISDIR maps to NotRegular; every other open error is Unreadable.
  if (file.get() < 0) return std::unexpected(errno == EISDIR ? ReadFailure::NotRegular : ReadFailure::Unreadable);
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(ReadFailure::Unreadable);
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadFailure::NotRegular);
  // Refuses without reading: with max_bytes 1000, a 1001-byte file gives TooLarge.
  if (static_cast<uintmax_t>(info.st_size) > max_bytes) return std::unexpected(ReadFailure::TooLarge);
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadFailure::Unreadable);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while we read it.
    if (text.size() > max_bytes) return std::unexpected(ReadFailure::TooLarge);
  }
  return text;
}

bool replace_file(const fs::path& path, std::span<const uint8_t> bytes) {
  std::string pattern = path.string() + ".tmp-XXXXXX";
  // mkostemp fills the six X's with a unique name and creates the file exclusively, beside the
  // target so the rename stays within one filesystem.
  Descriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.get() < 0) return false;
  const fs::path temporary = pattern;
  bool ok = write_all(file.get(), bytes) && ::fsync(file.get()) == 0;
  // Close runs even after a failed write, and a close error also fails the call.
  ok = file.close() && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Syncs the folder after the rename so the new entry itself is durable; this never changes the
  // result.
  sync_folder(path.parent_path());
  return true;
}

}  // namespace quorrel

#endif
