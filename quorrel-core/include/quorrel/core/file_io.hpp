#pragma once
// Small files read and written safely: only regular files are read, and only up to a size
// the caller names (a link to an endless device or a pipe must not hang or exhaust us); a
// file is replaced through a fresh temporary file beside it, so an interrupted write leaves
// the old content whole. On Windows every path is opened through its wide form, so folders
// outside the ANSI code page (a profile folder "C:\Users\Jürgen") work.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "quorrel/core/result.hpp"

namespace quorrel {

// std::fopen for a path, through the wide path on Windows. nullptr when it cannot be opened.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

enum class ReadFailure {
  Unreadable,  // missing, no permission, or a read error
  NotRegular,  // a folder, device, pipe or socket
  TooLarge,    // more than the limit
};

// The whole content of a regular file of at most `max_bytes` bytes. Opening never blocks
// (a pipe is refused, not waited on), and no more than max_bytes + 1 bytes are ever read.
std::expected<std::string, ReadFailure> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file at `path` with `bytes`: they go to a new temporary file with a unique
// name in the same folder, are made durable, and the temporary file is renamed over
// `path`; then the folder itself is made durable, so the new name survives a power loss.
// Whatever stands at `path` or at any other name is left alone on failure. Answers whether
// the new content is in place.
bool replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace quorrel
