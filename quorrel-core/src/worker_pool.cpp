#include "quorrel/core/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quorrel/core/thread.hpp"

namespace quorrel::pool {
namespace {

// About 50 microseconds of waiting awake on current processors.
constexpr int kSpinRounds = 4096;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

using RangeBody = std::function<void(std::size_t, std::size_t)>;

// One parallel_for call: workers and the caller take chunks of [0, count) until none is
// left; the caller returns when every chunk has run.
struct Job {
  Job(const RangeBody& body, std::size_t count, std::size_t grain) : body(body), count(count), grain(grain) {}
  const RangeBody& body;
  const std::size_t count;
  const std::size_t grain;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::exception_ptr failure;

  // Runs chunks until none is left; answers once this job has nothing more to hand out.
  void work() {
    for (;;) {
      const std::size_t begin = next.fetch_add(grain);
      if (begin >= count) return;
      const std::size_t end = std::min(count, begin + grain);
      try {
        body(begin, end);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
      if (done.fetch_add(end - begin) + (end - begin) == count) {
        std::lock_guard lock(mutex);
        finished.notify_all();
      }
    }
  }
};

}  // namespace

// A fixed set of named worker threads sharing a queue of jobs.
struct ScopedWorkers::Arena {
  // Returns once every worker has started and run its start handler. A worker thread that
  // cannot be started leaves the pool with the ones started before it (none: every pass
  // runs on its caller); the pool's result does not depend on its size.
  Arena(unsigned wanted, std::string prefix, std::function<void()> on_start, const ThreadStarter& start_thread) {
    std::latch started(wanted);
    threads.reserve(wanted);
    for (unsigned i = 0; i < wanted; ++i) {
      try {
        threads.push_back(start_thread(prefix + std::to_string(i), [this, &on_start, &started] {
          try {
            if (on_start) on_start();
          } catch (...) {
            report_thread_failure(current_exception_text());
          }
          started.count_down();
          serve();
        }));
      } catch (...) {
        started.count_down(wanted - i);
        break;
      }
    }
    started.wait();
    workers = static_cast<unsigned>(threads.size());
  }

  ~Arena() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
  }

  void run(std::size_t count, const RangeBody& body) {
    // About eight chunks a thread balances uneven rows without much hand-over cost.
    const std::size_t grain = std::max<std::size_t>(1, count / (8 * (std::size_t{workers} + 1)));
    auto job = std::make_shared<Job>(body, count, grain);
    {
      std::lock_guard lock(mutex);
      jobs.push_back(job);
      queued.store(jobs.size(), std::memory_order_relaxed);
    }
    wake.notify_all();
    job->work();
    retire(job);
    // The workers' last chunks are usually a moment away: waiting awake for them saves a
    // sleep and a wake-up on every pass.
    for (int spin = 0; spin < kSpinRounds && job->done.load(std::memory_order_acquire) != job->count; ++spin) pause();
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done.load() == job->count; });
    if (job->failure) std::rethrow_exception(job->failure);
  }

  void serve() {
    for (;;) {
      // Kernels of one frame come back to back: a worker that has just finished one waits
      // a little while awake, so the next one does not pay for waking it from sleep.
      for (int spin = 0; spin < kSpinRounds && queued.load(std::memory_order_relaxed) == 0; ++spin) pause();
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = jobs.front();
      }
      job->work();
      retire(job);
    }
  }

  // Takes a job whose chunks are all handed out off the queue.
  void retire(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mutex);
    auto it = std::find(jobs.begin(), jobs.end(), job);
    if (it != jobs.end()) jobs.erase(it);
    queued.store(jobs.size(), std::memory_order_relaxed);
  }

  unsigned workers = 0;  // threads.size(), set once they have all started
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> jobs;
  bool stopping = false;
  std::atomic<std::size_t> queued{0};  // jobs.size(), readable without the lock
};

namespace {

std::mutex g_mutex;
// Never destroyed: threads that outlive main may still call kernels while the process ends.
std::atomic<ScopedWorkers::Arena*> g_pool{nullptr};
thread_local ScopedWorkers::Arena* t_override = nullptr;

ScopedWorkers::Arena& create_locked(PoolConfig config) {
  ScopedWorkers::Arena* pool = g_pool.load();
  if (pool == nullptr) {
    const ThreadStarter start_thread = config.start_thread ? std::move(config.start_thread) : ThreadStarter(spawn_named);
    pool = new ScopedWorkers::Arena(config.workers, std::move(config.thread_name_prefix),
                                    std::move(config.on_worker_start), start_thread);
    g_pool.store(pool);
  }
  return *pool;
}

ScopedWorkers::Arena& current_arena() {
  if (t_override != nullptr) return *t_override;
  if (ScopedWorkers::Arena* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(g_mutex);
  return create_locked(PoolConfig{});
}

}  // namespace

bool configure(PoolConfig config) {
  std::lock_guard lock(g_mutex);
  if (g_pool.load() != nullptr) return false;
  create_locked(std::move(config));
  return true;
}

unsigned worker_count() { return current_arena().workers; }

void parallel_for_ranges(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  ScopedWorkers::Arena& arena = current_arena();
  if (arena.workers == 0 || count == 1) {
    body(0, count);
    return;
  }
  arena.run(count, body);
}

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  parallel_for_ranges(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

void parallel_for_ranges(std::size_t count, std::size_t work,
                         const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  if (!worth_parallel(work)) {
    body(0, count);
    return;
  }
  parallel_for_ranges(count, body);
}

void parallel_for(std::size_t count, std::size_t work, const std::function<void(std::size_t)>& body) {
  if (!worth_parallel(work)) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  parallel_for(count, body);
}

ScopedWorkers::ScopedWorkers(unsigned workers)
    : arena_(new Arena(workers == 0 ? 0 : workers - 1, "quorrel-test-worker-", nullptr, spawn_named)),
      previous_(t_override) {
  t_override = arena_;
}

ScopedWorkers::~ScopedWorkers() {
  t_override = previous_;
  delete arena_;
}

}  // namespace quorrel::pool
