// The process-wide log is written by threads that are never joined (the engine), so it must
// still take lines while the process's static objects are torn down.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quorrel/settings/log.hpp"
#include "quorrel/testing/temp_dir.hpp"

namespace quorrel {
namespace {

using testing::read_file;
using testing::TempDir;

// Stays for the exit handler, which runs after every static object made later is gone.
const TempDir* g_folder = nullptr;

void write_while_the_process_ends() {
  log_line("beim Beenden");
  const std::filesystem::path folder = g_folder->path();
  const std::string content = read_file(folder / "logs" / "quorrel.log");
  std::filesystem::remove_all(folder);
  const bool written = content.find("] beim Beenden\n") != std::string::npos;
  if (!written) std::fprintf(stderr, "log was:\n%s", content.c_str());
  std::_Exit(written ? 0 : 1);
}

void end_with_a_late_line() {
  g_folder = new TempDir;
  // Registered before the log exists, so it runs after the log would be destroyed.
  std::atexit(write_while_the_process_ends);
  init_log(FixedAppPaths{std::nullopt, g_folder->path() / "logs"}, "1.2.3");
  std::exit(0);
}

TEST(ProcessLogDeathTest, ALineWrittenWhileTheProcessEndsStillReachesTheLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_with_a_late_line(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorrel
