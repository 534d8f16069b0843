/*
 * Tests the file helpers. read_small_file returns the content or a ReadFailure, and refuses
 * anything but a regular file without reading from it. replace_file writes through a temporary
 * name of its own choosing, leaves entries standing at likely temporary names untouched, and
 * leaves nothing behind on success or failure, even with several threads writing one target.
 * open_file opens a path with a non-ASCII name using a C stdio mode.
 */
#include "quorrel/core/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "quorrel/testing/temp_dir.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Copies the text's characters as bytes, without a terminator.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Sorted so that comparisons do not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadSmallFile, ReadsOnlyRegularFilesUpToTheLimit) {
  TempDir dir;
  write_file(dir.path() / "small", "0123456789");
  // The limit is inclusive: 10 bytes pass at limit 10 and fail at 9, and an empty file passes at
  // limit 0.
  EXPECT_EQ(read_small_file(dir.path() / "small", 10).value(), "0123456789");
  EXPECT_EQ(read_small_file(dir.path() / "small", 9).error(), ReadFailure::TooLarge);
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(read_small_file(dir.path() / "empty", 0).value(), "");

  EXPECT_EQ(read_small_file(dir.path() / "missing", 10).error(), ReadFailure::Unreadable);
  // A missing path is Unreadable, while a folder is NotRegular.
  EXPECT_EQ(read_small_file(dir.path(), 10).error(), ReadFailure::NotRegular);
}

#ifndef _WIN32
TEST(ReadSmallFile, RefusesDevicesAndPipes) {
  TempDir dir;
  // Endless devices behind a link: refused, never read until memory runs out.
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    const fs::path link = dir.path() / "link";
    // Removes the previous iteration's link, since create_symlink fails on a name that already
    // exists.
    fs::remove(link);
    fs::create_symlink(device, link);
    EXPECT_EQ(read_small_file(link, 1 << 20).error(), ReadFailure::NotRegular) << device;
  }
  // A pipe nobody writes to: refused at once instead of waiting for a writer for ever.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_small_file(dir.path() / "pipe", 10).error(), ReadFailure::NotRegular);
}
#endif

TEST(ReplaceFile, WritesThroughAFreshTemporaryAndLeavesNothingBehind) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  // Things that happen to stand at the names a fixed temporary name would use.
  fs::create_directories(dir.path() / "settings.json.tmp" / "inner");
  write_file(dir.path() / "settings.json.tmp-old", "stranger");

  // Two replaces in a row check that the second can overwrite the first through another fresh
  // temporary.
  ASSERT_TRUE(replace_file(target, bytes("one")));
  EXPECT_EQ(read_file(target), "one");
  ASSERT_TRUE(replace_file(target, bytes("two")));
  EXPECT_EQ(read_file(target), "two");
  // Only the target and the two entries made beforehand remain, so no temporary was left behind
  // and neither stranger was touched.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"settings.json", "settings.json.tmp", "settings.json.tmp-old"}));
  EXPECT_EQ(read_file(dir.path() / "settings.json.tmp-old"), "stranger");

  // A folder in place of the target: the replace fails, the folder and the old files stay.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inner");
  EXPECT_FALSE(replace_file(blocked, bytes("x")));
  EXPECT_TRUE(fs::is_directory(blocked / "inner"));
  // A missing parent folder also fails, and creates nothing.
  EXPECT_FALSE(replace_file(dir.path() / "no-such-folder" / "file", bytes("x")));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"blocked", "settings.json", "settings.json.tmp", "settings.json.tmp-old"}));
}

// Four threads each replace the same target 25 times with 4096 bytes of their own letter. A
// temporary shared between threads could mix letters in the result or leave files behind.
TEST(ReplaceFile, ConcurrentReplacesNeverShareATemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "f";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      const std::string content(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(replace_file(target, bytes(content)));
    });
  }
  for (auto& w : writers) w.join();
  const std::string last = read_file(target);
  ASSERT_EQ(last.size(), 4096u);
  // Every byte equals the first, so the result holds a single writer's content.
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos) << "one writer's bytes only";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

TEST(OpenFile, OpensByPath) {
  TempDir dir;
  // The file name contains non-ASCII bytes, so the path must reach the system with those bytes
  // kept.
  const fs::path path = dir.path() / "J\xC3\xBCrgen.log";
  // Mode "ab" appends in binary and creates the file when it is missing.
  std::FILE* file = open_file(path, "ab");
  ASSERT_NE(file, nullptr);
  std::fputs("x", file);
  std::fclose(file);
  EXPECT_EQ(read_file(path), "x");
}

}  // namespace
}  // namespace quorrel
