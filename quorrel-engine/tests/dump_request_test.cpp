/*
 * Checks DumpTrigger, which treats a plain file named "dump" in the log folder as a one-shot
 * request. `pending` only looks for the file, while `take` deletes it and returns the folder path
 * "dump-<whole seconds>" without creating that folder. A directory named "dump", or having no log
 * folder at all, never counts as a request. `dump_folder` builds the same name straight from a
 * time.
 */
#include "quorrel/engine/dump_request.hpp"

#include <gtest/gtest.h>

#include "quorrel/testing/temp_dir.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The 900 ms past a whole second show that the folder name drops the fraction: 1'750'000'123 s +
// 900 ms gives "dump-1750000123", not 1750000124.
const Clock::WallTime kAt = Clock::WallTime{} + std::chrono::seconds(1'750'000'123) + std::chrono::milliseconds(900);

TEST(DumpTrigger, EachRequestFileYieldsOneDumpFolderNamedAfterTheUnixSeconds) {
  TempDir dir;
  DumpTrigger trigger;
  EXPECT_FALSE(trigger.pending(dir.path()));
  // Without a request file, take returns no path and must not create or delete anything in the
  // folder.
  EXPECT_FALSE(trigger.take(dir.path(), kAt));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing changes without a request";

  write_file(dir.path() / "dump", "");
  EXPECT_TRUE(trigger.pending(dir.path()));
  EXPECT_EQ(trigger.take(dir.path(), kAt), dir.path() / "dump-1750000123");
  EXPECT_FALSE(fs::exists(dir.path() / "dump"));
  EXPECT_FALSE(fs::exists(dir.path() / "dump-1750000123")) << "the caller creates the folder";
  EXPECT_FALSE(trigger.pending(dir.path()));
  // The file was consumed, so a second take at the same instant finds no request.
  EXPECT_FALSE(trigger.take(dir.path(), kAt));
  // A time five seconds before the clock's epoch still gives "dump-0", so the name never carries a
  // negative number.
  EXPECT_EQ(dump_folder(dir.path(), Clock::WallTime{} - std::chrono::seconds(5)), dir.path() / "dump-0");
}

TEST(DumpTrigger, AFolderNamedDumpOrNoLogFolderIsNoRequest) {
  TempDir dir;
  DumpTrigger trigger;
  // The directory has content, and the test then checks that take left it untouched.
  fs::create_directories(dir.path() / "dump" / "inside");
  EXPECT_FALSE(trigger.pending(dir.path()));
  EXPECT_FALSE(trigger.take(dir.path(), kAt));
  EXPECT_TRUE(fs::exists(dir.path() / "dump" / "inside"));
  EXPECT_FALSE(trigger.pending(std::nullopt));
  EXPECT_FALSE(trigger.take(std::nullopt, kAt));
}

}  // namespace
}  // namespace quorrel
