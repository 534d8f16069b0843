#ifdef _WIN32

#include <windows.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../package_names.hpp"
#include "quorrel/framework/updater/package_file.hpp"

namespace quorrel::framework {

namespace {

constexpr DWORD kReadPiece = 1 << 20;

std::string with_error(const std::string& what) { return what + " (Fehler " + std::to_string(GetLastError()) + ")"; }

std::wstring unique_part() {
  static constexpr wchar_t kLettersAndDigits[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kLettersAndDigits)) - 2);
  std::wstring part;
  for (std::size_t i = 0; i < package_names::kUniquePart; ++i) part += kLettersAndDigits[pick(random)];
  return part;
}

}  // namespace

Result<PackageFile> PackageFile::create(const std::filesystem::path& folder, std::string_view extension) {
  if (folder.empty()) return error("Update: kein Ordner für den Download angegeben");
  const std::wstring prefix(package_names::kPrefix.begin(), package_names::kPrefix.end());
  const std::wstring name = std::wstring(package_names::kInstallerStem.begin(), package_names::kInstallerStem.end()) +
                            std::wstring(extension.begin(), extension.end());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A new folder (never an existing one, nor what a link of its name points to), with the
    // permissions of the user's own temporary folder.
    const std::filesystem::path own = folder / (prefix + unique_part());
    if (!CreateDirectoryW(own.c_str(), nullptr)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      break;
    }
    // A new file; no security attributes, so no program this one starts inherits the handle.
    // Others may read it, but neither write nor delete it while the download has it open:
    // that also keeps the cleanup of leftovers away from it and from its folder.
    const std::filesystem::path path = own / name;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return PackageFile(file, path);
    const DWORD failure = GetLastError();
    RemoveDirectoryW(own.c_str());
    // A cleanup in another program took the folder while it was still empty: another one.
    if (failure != ERROR_PATH_NOT_FOUND) {
      SetLastError(failure);
      break;
    }
  }
  return error(with_error("Update kann nicht im Download-Ordner gespeichert werden"));
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : file_(std::exchange(other.file_, INVALID_HANDLE_VALUE)), path_(std::exchange(other.path_, {})),
      size_(other.size_) {}

PackageFile::~PackageFile() {
  close();
  if (path_.empty()) return;
  DeleteFileW(path_.c_str());
  RemoveDirectoryW(path_.parent_path().c_str());
}

void PackageFile::close() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
}

Result<void> PackageFile::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kReadPiece));
    DWORD written = 0;
    if (!WriteFile(file_, bytes.data(), chunk, &written, nullptr) || written == 0) {
      return error(with_error("Update kann nicht gespeichert werden"));
    }
    bytes = bytes.subspan(written);
    size_ += written;
  }
  return {};
}

Result<void> PackageFile::read_pieces(const std::function<void(Piece)>& use) const {
  std::vector<std::uint8_t> piece(kReadPiece);
  for (std::uint64_t offset = 0; offset < size_;) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!ReadFile(file_, piece.data(), kReadPiece, &read, &at) || read == 0) {
      return error(with_error("Update kann nicht gelesen werden"));
    }
    use(Piece(piece.data(), read));
    offset += read;
  }
  return {};
}

Result<void> PackageFile::read_whole(const std::function<Result<void>(Piece)>& use) const {
  HANDLE mapping = CreateFileMappingW(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return error(with_error("Update kann nicht gelesen werden"));
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) {
    auto failed = error(with_error("Update kann nicht gelesen werden"));
    CloseHandle(mapping);
    return failed;
  }
  auto result = use(Piece(static_cast<const std::uint8_t*>(view), static_cast<std::size_t>(size_)));
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return result;
}

std::filesystem::path package_download_folder() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return {};
  std::wstring folder(temp, length);
  if (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();  // the system's answer ends with one
  return std::filesystem::path(folder);
}

}  // namespace quorrel::framework

#endif  // _WIN32
