/*
 * Tests count_folder_entries, which counts a folder's direct entries of any kind without
 * descending into subfolders, and returns nullopt for a missing path or a file. On Linux, a FUSE
 * folder with failing reads checks two things: one failed read is retried and the count completes,
 * and kFolderReadFailuresInARow failures in a row end the count with what was read so far.
 */
#include "quorrel/core/folder_entries.hpp"

#include <gtest/gtest.h>

#include "quorrel/testing/flaky_folder.hpp"
#include "quorrel/testing/temp_dir.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(FolderEntries, EveryEntryCountsWhateverItsKindAndNothingIsFollowed) {
  TempDir dir;
  EXPECT_EQ(count_folder_entries(dir.path()), uint64_t{0});
  EXPECT_EQ(count_folder_entries(dir.path() / "missing"), std::nullopt);
  write_file(dir.path() / "a file", "x");
  EXPECT_EQ(count_folder_entries(dir.path() / "a file"), std::nullopt);

  write_file(dir.path() / "Bild ü.jpg", "");
  write_file(dir.path() / ".hidden", "");
  fs::create_directories(dir.path() / "sub" / "deeper");
  write_file(dir.path() / "sub" / "inner.jpg", "");
  // The four entries are "a file", the two new files and sub; sub's own contents are not counted.
  EXPECT_EQ(count_folder_entries(dir.path()), uint64_t{4});
}

#if defined(__linux__)
TEST(FolderEntries, AFailedReadIsTriedAgainAndAFolderThatKeepsFailingEndsTheCount) {
  TempDir dir;
  {
    testing::FlakyFolder folder(dir.path() / "flaky", 10, 4, 1);
    // Skipped rather than failed where the FUSE mount is refused.
    if (!folder.mounted()) GTEST_SKIP() << "mounting a FUSE folder needs privileges";
    EXPECT_EQ(count_folder_entries(dir.path() / "flaky"), uint64_t{10});
    EXPECT_EQ(folder.failed_reads(), 1u);
  }
  testing::FlakyFolder broken(dir.path() / "broken", 10, 4, 1000);
  // Reads that keep failing end the count at 4, after exactly kFolderReadFailuresInARow failed
  // reads.
  EXPECT_EQ(count_folder_entries(dir.path() / "broken"), uint64_t{4});
  EXPECT_EQ(broken.failed_reads(), unsigned{kFolderReadFailuresInARow});
}
#endif

}  // namespace
}  // namespace quorrel
