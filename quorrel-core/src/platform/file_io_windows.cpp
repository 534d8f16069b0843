// Small-file reading and replacing on Windows, always through wide paths: the narrow C
// functions take the ANSI code page, not the UTF-8 our paths are kept in.
#ifdef _WIN32

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <string>

#include "quorrel/core/file_io.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::_close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::_close(fd) == 0;
  }

 private:
  int fd_;
};

std::wstring widen_mode(const char* mode) {
  std::wstring wide;
  for (const char* c = mode; *c != '\0'; ++c) wide += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  return wide;
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    const int n = ::_write(fd, bytes.data() + done, static_cast<unsigned>(chunk));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A fresh file beside `path` that no one else has: created exclusively under a random name.
int create_temporary(const fs::path& path, fs::path& temporary) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temporary = path;
    temporary += L".tmp-" + std::to_wstring(random()) + std::to_wstring(random());
    const int fd = ::_wopen(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::FILE* open_file(const fs::path& path, const char* mode) {
  return ::_wfopen(path.c_str(), widen_mode(mode).c_str());
}

std::expected<std::string, ReadFailure> read_small_file(const fs::path& path, std::size_t max_bytes) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(ReadFailure::Unreadable);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::unexpected(ReadFailure::NotRegular);
  Descriptor file(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (file.get() < 0) return std::unexpected(ReadFailure::Unreadable);
  struct _stat64 info{};
  if (::_fstat64(file.get(), &info) != 0) return std::unexpected(ReadFailure::Unreadable);
  if ((info.st_mode & _S_IFMT) != _S_IFREG) return std::unexpected(ReadFailure::NotRegular);
  if (static_cast<unsigned long long>(info.st_size) > max_bytes) return std::unexpected(ReadFailure::TooLarge);
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[4096];
  for (;;) {
    const int n = ::_read(file.get(), buffer, sizeof buffer);
    if (n < 0) return std::unexpected(ReadFailure::Unreadable);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) return std::unexpected(ReadFailure::TooLarge);
  }
  return text;
}

bool replace_file(const fs::path& path, std::span<const uint8_t> bytes) {
  fs::path temporary;
  Descriptor file(create_temporary(path, temporary));
  if (file.get() < 0) return false;
  bool ok = write_all(file.get(), bytes) && ::_commit(file.get()) == 0;
  ok = file.close() && ok;
  // Write-through: the rename itself is on disk when the call returns. Windows refuses the
  // replacement for a moment while another process or thread has the target open or is
  // replacing it (a scanner, a second save); a few short retries ride that out.
  for (int attempt = 0; ok; ++attempt) {
    if (::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) break;
    const DWORD error = ::GetLastError();
    ok = attempt < 50 && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION);
    if (ok) ::Sleep(2);
  }
  if (!ok) {
    ::_wunlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace quorrel

#endif
