#pragma once
// How many entries a folder holds, counted the same way wherever a count is shown or
// enforced. A failed read does not end the listing: it goes on with the next read, so a
// passing failure (a network folder that hiccups) costs no entries; only reads that keep
// failing end the count with what was read until then.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorrel {

// Failed reads in a row after which a listing is given up.
inline constexpr int kFolderReadFailuresInARow = 3;

// Files of any name or kind and subfolders alike ("." and ".." are not entries; nothing is
// followed into). None when the folder cannot be listed at all.
std::optional<uint64_t> count_folder_entries(const std::filesystem::path& folder);

}  // namespace quorrel
