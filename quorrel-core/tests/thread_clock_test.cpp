/*
 * Checks two core helpers. spawn_named gives a thread a long name that the thread reads back
 * through current_thread_name, and reports an exception escaping the thread's body, with the name
 * and message, exactly once to the failure hook. ManualClock moves its time forward through sleeps
 * and timed waits without waiting for real.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "quorrel/core/clock.hpp"
#include "quorrel/core/thread.hpp"

namespace quorrel {
namespace {

TEST(SpawnNamed, KeepsFullNameAndReportsEscapingFailureOnce) {
  std::vector<std::pair<std::string, std::string>> reports;
  std::mutex m;
  set_thread_failure_hook([&](std::string_view name, std::string_view what) {
    std::lock_guard l(m);
    reports.emplace_back(name, what);
  });
  std::string seen_name;
  spawn_named("quorrel-a-rather-long-thread-name", [&] {
    seen_name = current_thread_name();
    throw std::runtime_error("boom");
  }).join();
  // Cleared so later tests do not call a hook that captures this test's locals.
  set_thread_failure_hook(nullptr);

  EXPECT_EQ(seen_name, "quorrel-a-rather-long-thread-name");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "quorrel-a-rather-long-thread-name");
  EXPECT_EQ(reports[0].second, "boom");
}

TEST(ManualClock, SleepsAndTimedWaitsAdvanceInstantly) {
  ManualClock clock;
  const auto start = clock.now();
  clock.sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1500));

  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  bool ready = false;
  // A predicate that stays false uses up the whole 500 ms timeout at once and reports false.
  EXPECT_FALSE(clock.wait_for(cv, lock, std::chrono::milliseconds(500), [&] { return ready; }));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(2000));
  ready = true;
  // A predicate already true returns at once without advancing the clock.
  EXPECT_TRUE(clock.wait_for(cv, lock, std::chrono::seconds(10), [&] { return ready; }));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace quorrel
