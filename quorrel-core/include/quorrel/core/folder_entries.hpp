#pragma once
// How many entries a folder holds, counted the same way wherever a count is shown or
// enforced. An entry that fails to be read is skipped and the listing goes on; only when
// the failures keep coming does the count end there.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorrel {

// Listing attempts in a row that may fail before the listing is given up.
inline constexpr int kFolderListingRetries = 3;

// Files of any name or kind and subfolders alike ("." and ".." are not entries; nothing is
// followed into). None when the folder cannot be listed at all.
std::optional<uint64_t> count_folder_entries(const std::filesystem::path& folder);

}  // namespace quorrel
