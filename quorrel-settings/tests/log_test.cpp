/*
 * Tests the log: the time stamp, a LogFile driven by a ManualClock in a temporary folder, and the
 * process-wide log with its failure reports. A LogFile drops lines until init, which writes a
 * start line naming the version. After that, each line gets a "[HH:MM:SS] " prefix, and init moves
 * an oversized earlier log aside. The process-wide log and its failure hook cannot be removed once
 * installed, so those tests run in a death-test child that checks the log itself and reports
 * through its exit code.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>

#include <memory>
#include <stdexcept>
#include <thread>

#include "quorrel/settings/log.hpp"
#include "quorrel/core/thread.hpp"
#include "quorrel/testing/temp_dir.hpp"

namespace quorrel {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds a wall time a whole number of seconds after the epoch.
Clock::WallTime utc(int64_t seconds_since_epoch) { return Clock::WallTime(seconds(seconds_since_epoch)); }

// 2024-03-05 00:00:00 UTC.
constexpr int64_t kDay = 1709596800;

// The stamp is the UTC time of day plus two hours, wrapped at midnight: 22:30 UTC gives 00:30:00
// and 21:59:59 UTC gives 23:59:59. Milliseconds are dropped, not rounded, so 999 ms past midnight
// UTC still stamps as 02:00:00.
TEST(LogTimeStamp, UtcPlusTwoHoursAtTheEdges) {
  const std::pair<Clock::WallTime, const char*> cases[] = {
      {utc(kDay + 22 * 3600 + 30 * 60), "[00:30:00]"},
      {utc(kDay + 21 * 3600 + 59 * 60 + 59), "[23:59:59]"},
      {utc(kDay + 22 * 3600 - 1), "[23:59:59]"},
      {utc(kDay + 5 * 3600 + 5 * 60 + 9), "[07:05:09]"},
      {utc(0), "[02:00:00]"},
      {utc(-1), "[02:00:00]"},
      {utc(-86400 * 400), "[02:00:00]"},
      {utc(kDay) + milliseconds(999), "[02:00:00]"},
  };
  for (const auto& [time, stamp] : cases) EXPECT_EQ(log_time_stamp(time), stamp);
}

// Each test gets a log folder two levels below a fresh temporary folder, not yet created. Its
// LogFile reads a manual clock set to 05:05:09 UTC, which stamps as 07:05:09.
class Log : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path folder = dir.path() / "app" / "logs";
  FixedAppPaths paths{std::nullopt, folder};
  ManualClock clock{utc(kDay + 5 * 3600 + 5 * 60 + 9)};
  LogFile log{clock};
};

// Before init a line does nothing: not even the parent folder gets created.
TEST_F(Log, NothingIsWrittenBeforeInit) {
  log.line("early");
  EXPECT_FALSE(log.active());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app"));
}

// Advancing 15:54:51 from the 07:05:09 stamp gives 23:00:00. Line text is written unchanged: an
// embedded line feed is not escaped, and an empty line still gets its stamp.
TEST_F(Log, StartLineAndLinesWithTheirTimeOfDay) {
  ASSERT_TRUE(log.init(paths, "1.2.3"));
  EXPECT_EQ(log.path(), folder / "quorrel.log");
  clock.advance(seconds(3600 * 15 + 54 * 60 + 51));
  log.line("Kamera geöffnet");
  log.line("zwei\nZeilen");
  log.line("");
  EXPECT_EQ(read_file(folder / "quorrel.log"),
            "[07:05:09] Quorrel 1.2.3 gestartet\n"
            "[23:00:00] Kamera geöffnet\n"
            "[23:00:00] zwei\nZeilen\n"
            "[23:00:00] \n");
}

// A log of exactly 2,000,000 bytes is appended to. One byte more and it is renamed to
// quorrel.old.log, replacing the older file, and the new log holds only the start line.
TEST_F(Log, RotatesOnlyAboveTwoMillionBytes) {
  std::filesystem::create_directories(folder);
  // Each size gets its own folder and LogFile, so the two cases never share a file.
  for (const std::size_t size : {std::size_t{2'000'000}, std::size_t{2'000'001}}) {
    TempDir run;
    const auto logs = run.path() / "logs";
    std::filesystem::create_directories(logs);
    write_file(logs / "quorrel.log", std::string(size, 'a'));
    write_file(logs / "quorrel.old.log", "older");
    LogFile fresh(clock);
    fresh.init(FixedAppPaths{std::nullopt, logs}, "0.14.22");
    const std::string start = "[07:05:09] Quorrel 0.14.22 gestartet\n";
    if (size == 2'000'000) {
      EXPECT_EQ(std::filesystem::file_size(logs / "quorrel.log"), size + start.size());
      EXPECT_EQ(read_file(logs / "quorrel.old.log"), "older");
    } else {
      EXPECT_EQ(read_file(logs / "quorrel.log"), start);
      EXPECT_EQ(std::filesystem::file_size(logs / "quorrel.old.log"), size);
    }
  }
}

// A second init only appends its start line to the first file; the second folder is never created.
TEST_F(Log, ASecondInitKeepsTheFirstPath) {
  log.init(paths, "1.0.0");
  const auto other = dir.path() / "other";
  log.init(FixedAppPaths{std::nullopt, other}, "2.0.0");
  EXPECT_EQ(log.path(), folder / "quorrel.log");
  EXPECT_EQ(read_file(folder / "quorrel.log"), "[07:05:09] Quorrel 1.0.0 gestartet\n[07:05:09] Quorrel 2.0.0 gestartet\n");
  EXPECT_FALSE(std::filesystem::exists(other / "quorrel.log"));
}

// Without a log folder in the paths, init returns false and later lines never touch the disk.
TEST_F(Log, WithoutALogFolderLoggingStaysOff) {
  EXPECT_FALSE(log.init(FixedAppPaths{dir.path(), std::nullopt}, "1.0.0"));
  log.line("dropped");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// init still returns true when a file stands where the folder should be created. Later lines are
// lost, and that file is left unchanged.
TEST_F(Log, AFolderThatCannotBeCreatedDropsLinesSilently) {
  write_file(dir.path() / "app", "not a folder");
  EXPECT_TRUE(log.init(paths, "1.0.0"));
  log.line("dropped");
  EXPECT_EQ(read_file(dir.path() / "app"), "not a folder");
}

// Four threads write 50 lines of 5,000 characters each, so with the start line there must be 201
// line feeds. The size check (an 11-character stamp, the text and a line feed per line) fails if
// any line was split or lost.
TEST_F(Log, LinesOfManyThreadsNeverInterleave) {
  log.init(paths, "1.0.0");
  std::vector<std::thread> threads;
  const std::string long_text(5000, 'x');
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) log.line(long_text);
    });
  }
  for (auto& t : threads) t.join();
  const std::string content = read_file(folder / "quorrel.log");
  std::size_t lines = 0;
  for (std::size_t at = content.find('\n'); at != std::string::npos; at = content.find('\n', at + 1)) ++lines;
  EXPECT_EQ(lines, 201u);
  EXPECT_EQ(content.size(), std::string("[07:05:09] Quorrel 1.0.0 gestartet\n").size() + 200 * (11 + 5000 + 1));
}

// The process-wide log and its failure hook stay installed for good, so they are tried in
// a child process.
void failure_reports_in_child() {
  // Removed by hand before _Exit, because _Exit runs no destructors.
  const auto folder = std::make_unique<TempDir>();
  const std::filesystem::path logs = folder->path() / "logs";
  // Written before init, so it must not appear in the log.
  log_line("before init");
  init_log(FixedAppPaths{std::nullopt, logs}, "1.2.3");
  // An exception escaping a spawn_named thread is logged under the thread's name. The panic report
  // also carries a source position, which the check for "log_test.cpp:" looks for.
  spawn_named("quorrel-capture", [] { throw std::runtime_error("Kamera weg"); }).join();
  spawn_named("quorrel-engine", [] { panic("index out of range"); }).join();
  // A thread not started through spawn_named is reported as '?', and the main thread as 'main'.
  std::thread([] { report_thread_failure("unnamed failure"); }).join();
  report_thread_failure("main failure");

  const std::string content = read_file(logs / "quorrel.log");
  std::filesystem::remove_all(folder->path());
  const std::string expected_start = "] Quorrel 1.2.3 gestartet\n";
  // The start line must be found at offset 9, just after the nine characters "[HH:MM:SS", and the
  // early line must be absent.
  bool ok = content.find("before init") == std::string::npos && content.find(expected_start) == 9 &&
            content.find("] PANIC in Thread 'quorrel-capture': Kamera weg\n") != std::string::npos &&
            content.find("] PANIC in Thread 'quorrel-engine': ") != std::string::npos &&
            content.find("log_test.cpp:") != std::string::npos &&
            content.find("\nindex out of range\n") != std::string::npos &&
            content.find("] PANIC in Thread '?': unnamed failure\n") != std::string::npos &&
            content.find("] PANIC in Thread 'main': main failure\n") != std::string::npos;
  // Exactly four reports are allowed, so no failure may be logged twice, for example once by the
  // hook and again by the thread wrapper.
  std::size_t panics = 0;
  for (std::size_t at = content.find("PANIC"); at != std::string::npos; at = content.find("PANIC", at + 1)) ++panics;
  // On a mismatch the whole log goes to stderr so the death test's output shows what was written.
  if (!ok || panics != 4) {
    std::fprintf(stderr, "log was:\n%s", content.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(ProcessLog, EachThreadFailureIsReportedOnceInTheLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failure_reports_in_child(), ::testing::ExitedWithCode(0), "");
}

#ifndef _WIN32
// A failure that escapes a thread not started through spawn_named ends the process through
// terminate; it still reaches the log first. Tried in a grandchild, whose end the child watches.
void terminate_report_in_child() {
  const auto folder = std::make_unique<TempDir>();
  const std::filesystem::path logs = folder->path() / "logs";
  init_log(FixedAppPaths{std::nullopt, logs}, "1.2.3");
  // The grandchild's plain thread throws, which must reach terminate, write its report and end
  // that process with SIGABRT.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::thread([] { throw std::runtime_error("Listener weg"); }).join();
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string content = read_file(logs / "quorrel.log");
  std::filesystem::remove_all(folder->path());
  // Passes only if the grandchild died of SIGABRT and its report is in the log, which is read
  // after waitpid has returned.
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT ||
      content.find("] PANIC in Thread '?': Listener weg\n") == std::string::npos) {
    std::fprintf(stderr, "status %d, log was:\n%s", status, content.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST(ProcessLog, AFailureOnAPlainThreadIsLoggedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(terminate_report_in_child(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace quorrel
