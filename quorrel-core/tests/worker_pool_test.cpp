/*
 * Tests the worker pool's parallel_for and parallel_for_ranges. They check that every index is
 * covered exactly once, that small passes and single-worker pools run on the calling thread, that
 * empty ranges run nothing, and that a throwing task's exception reaches the caller while later
 * passes still work. They also check that several threads can call into the pool at once. The
 * process-wide configure() is exercised inside EXPECT_EXIT child processes, checking worker names,
 * the start handler, and workers left out when their thread starter throws.
 */
#include "quorrel/core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "quorrel/core/thread.hpp"

namespace quorrel::pool {
namespace {

TEST(WorkerPool, EveryIndexRunsExactlyOnce) {
  for (unsigned workers : {1u, 3u}) {
    ScopedWorkers scoped(workers);
    // One atomic counter per index, since workers write at the same time; an index run twice shows
    // up as 2.
    std::vector<std::atomic<int>> hits(10007);
    parallel_for(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);

    std::vector<std::atomic<int>> covered(513);
    // Each call gets a half-open range [b, e); together the ranges must tile [0, n) without
    // overlap.
    parallel_for_ranges(covered.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) covered[i].fetch_add(1);
    });
    for (auto& h : covered) ASSERT_EQ(h.load(), 1);
  }
}

TEST(WorkerPool, SmallPassesStayOnTheCallingThread) {
  ScopedWorkers scoped(3);
  const auto caller = std::this_thread::get_id();
  std::vector<int> hits(300, 0);
  // A work value one below kMinParallelWork keeps the whole pass on the caller's thread.
  parallel_for(hits.size(), kMinParallelWork - 1, [&](std::size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++hits[i];
  });
  parallel_for_ranges(hits.size(), kMinParallelWork - 1, [&](std::size_t b, std::size_t e) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // Inline, the ranges form is called once with the whole range.
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(e, hits.size());
    for (std::size_t i = b; i < e; ++i) ++hits[i];
  });
  // Each index was incremented once by each form; plain ints are enough because everything ran on
  // one thread.
  for (int h : hits) ASSERT_EQ(h, 2);

  std::vector<std::atomic<int>> covered(1000);
  // At kMinParallelWork the pass may spread across workers, so only coverage is checked and the
  // counters are atomic.
  parallel_for(covered.size(), kMinParallelWork, [&](std::size_t i) { covered[i].fetch_add(1); });
  parallel_for_ranges(covered.size(), kMinParallelWork, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) covered[i].fetch_add(1);
  });
  for (auto& h : covered) ASSERT_EQ(h.load(), 2);
  parallel_for(0, 0, [](std::size_t) { FAIL(); });
  parallel_for_ranges(0, 0, [](std::size_t, std::size_t) { FAIL(); });
}

TEST(WorkerPool, EmptyRangeRunsNothing) {
  parallel_for(0, [](std::size_t) { FAIL(); });
  parallel_for_ranges(0, [](std::size_t, std::size_t) { FAIL(); });
}

TEST(WorkerPool, FailureOfATaskReachesTheCallerAndThePoolGoesOn) {
  ScopedWorkers scoped(3);
  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_for(64,
                            [&](std::size_t i) {
                              ran.fetch_add(1);
                              if (i == 7) throw std::runtime_error("bad row");
                            }),
               std::runtime_error);
  // At least eight tasks ran, the throwing one among them.
  EXPECT_GE(ran.load(), 8);
  std::atomic<int> after{0};
  // The same pool still runs a full pass after the failure.
  parallel_for(64, [&](std::size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 64);
}

TEST(WorkerPool, OneWorkerStaysOnTheCallingThread) {
  ScopedWorkers scoped(1);
  const auto caller = std::this_thread::get_id();
  parallel_for(100, [&](std::size_t) { EXPECT_EQ(std::this_thread::get_id(), caller); });
}

TEST(WorkerPool, SeveralCallersAtOnce) {
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        parallel_for(1000, [&](std::size_t i) { total.fetch_add(static_cast<long>(i)); });
      }
    });
  }
  for (auto& c : callers) c.join();
  // Each of 4 callers sums 0..999 = 499500 in 20 rounds: 4 × 20 × 499500 = 39,960,000.
  EXPECT_EQ(total.load(), 4L * 20 * (999L * 1000 / 2));
}

// The configured pool is process-wide, so its test lives in a process of its own.
int configure_and_check() {
  // Guards started, because the start handler runs on each worker thread.
  std::mutex m;
  std::set<std::string> started;
  // Three workers with a name prefix and a start handler that records each worker's thread name;
  // the empty last field leaves the thread starter at its default.
  const bool first = configure(PoolConfig{3, "quorrel-worker-", [&] {
                                            std::lock_guard l(m);
                                            started.insert(current_thread_name());
                                          },
                                          {}});
  // A second configure() returns false, and the first settings stay in force.
  const bool second = configure(PoolConfig{});
  std::lock_guard l(m);
  // Workers are named by the prefix plus their index.
  const std::set<std::string> want{"quorrel-worker-0", "quorrel-worker-1", "quorrel-worker-2"};
  return first && !second && worker_count() == 3 && started == want ? 0 : 1;
}

TEST(WorkerPoolConfigDeathTest, NamesWorkersAndRunsStartHandler) {
  // The child exits with the check's result; the empty pattern accepts any output.
  EXPECT_EXIT(std::exit(configure_and_check()), ::testing::ExitedWithCode(0), "");
}

// Builds the process-wide pool with a thread starter that fails from the given worker on,
// then checks that every pass still covers its range once.
int configure_with_failing_start_and_check(unsigned first_failure) {
  // Names compare as strings, which matches numeric order for single-digit indices; from the first
  // failing index on, every start throws.
  const bool configured = configure(PoolConfig{3, "quorrel-worker-", {}, [&](std::string name, std::function<void()> body) {
    if (name >= "quorrel-worker-" + std::to_string(first_failure)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return spawn_named(std::move(name), std::move(body));
  }});
  std::vector<std::atomic<int>> hits(100000);
  parallel_for(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
  const bool all_once = std::all_of(hits.begin(), hits.end(), [](const auto& h) { return h.load() == 1; });
  // configure() still succeeds, and only the workers before the first failure exist.
  if (configured && worker_count() == first_failure && all_once) return 0;
  std::fprintf(stderr, "configured %d, workers %u, every index once %d\n", configured, worker_count(), all_once);
  return 1;
}

TEST(WorkerPoolConfigDeathTest, WorkersThatCannotStartAreLeftOut) {
  // With 0, no worker starts at all, yet the pass must still cover every index once.
  for (unsigned first_failure : {0u, 2u}) {
    EXPECT_EXIT(std::exit(configure_with_failing_start_and_check(first_failure)), ::testing::ExitedWithCode(0), "")
        << "failing from worker " << first_failure;
  }
}

}  // namespace
}  // namespace quorrel::pool
