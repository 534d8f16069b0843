#pragma once
// The platform's part of clearing away package files (per-platform file).
#include <filesystem>

namespace quorrel::framework {

// Removes the file when it is a regular file (not a link, a folder or anything else) that no
// download has open; otherwise, and on any failure, leaves it.
void remove_unused_package_file(const std::filesystem::path& file);

}  // namespace quorrel::framework
