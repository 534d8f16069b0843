#include "quorrel/core/worker_pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "quorrel/core/thread.hpp"

// libtbb is not built with ThreadSanitizer, so the hand-over of work to the workers and
// back happens inside code it cannot see. Telling it about both edges keeps a sanitizer
// run quiet about the kernels' buffers, which the pool hands over correctly.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define QUORREL_TSAN_ACQUIRE(addr) __tsan_acquire(addr)
#define QUORREL_TSAN_RELEASE(addr) __tsan_release(addr)
#else
#define QUORREL_TSAN_ACQUIRE(addr) ((void)(addr))
#define QUORREL_TSAN_RELEASE(addr) ((void)(addr))
#endif

namespace quorrel::pool {

struct ScopedWorkers::Arena {
  // One slot more than there are workers: the calling thread works too.
  explicit Arena(unsigned workers) : arena(static_cast<int>(workers) + 1, 1), workers(workers) { arena.initialize(); }
  tbb::task_arena arena;
  unsigned workers;
};

namespace {

// Names each worker thread the first time it enters the pool and runs the start handler.
class WorkerStarter final : public tbb::task_scheduler_observer {
 public:
  WorkerStarter(tbb::task_arena& arena, std::string prefix, std::function<void()> on_start)
      : tbb::task_scheduler_observer(arena), prefix_(std::move(prefix)), on_start_(std::move(on_start)) {
    QUORREL_TSAN_RELEASE(this);
    observe(true);
  }
  ~WorkerStarter() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    thread_local bool started = false;
    if (!is_worker || started) return;
    QUORREL_TSAN_ACQUIRE(this);
    started = true;
    set_current_thread_name(prefix_ + std::to_string(next_index_.fetch_add(1)));
    if (on_start_) on_start_();
  }

 private:
  std::string prefix_;
  std::function<void()> on_start_;
  std::atomic<unsigned> next_index_{0};
};

struct Pool {
  explicit Pool(PoolConfig config)
      : limit(tbb::global_control::max_allowed_parallelism, config.workers + 1),
        arena(config.workers),
        starter(arena.arena, std::move(config.thread_name_prefix), std::move(config.on_worker_start)) {}
  tbb::global_control limit;
  ScopedWorkers::Arena arena;
  WorkerStarter starter;
};

std::mutex g_mutex;
std::unique_ptr<Pool> g_pool;
thread_local ScopedWorkers::Arena* t_override = nullptr;

Pool& pool_locked(PoolConfig config) {
  if (!g_pool) g_pool = std::make_unique<Pool>(std::move(config));
  return *g_pool;
}

ScopedWorkers::Arena& current_arena() {
  if (t_override) return *t_override;
  std::lock_guard lock(g_mutex);
  return pool_locked(PoolConfig{}).arena;
}

}  // namespace

bool configure(PoolConfig config) {
  std::lock_guard lock(g_mutex);
  if (g_pool) return false;
  const unsigned workers = config.workers;
  Pool& pool = pool_locked(std::move(config));
  // Start the workers now rather than at the first kernel: each task waits until all
  // of them are in, so every worker thread runs its start handler straight away.
  std::atomic<unsigned> arrived{0};
  pool.arena.arena.execute([&] {
    tbb::parallel_for(0u, workers + 1, 1u, [&](unsigned) {
      arrived.fetch_add(1);
      for (int spin = 0; spin < 200000 && arrived.load() < workers + 1; ++spin) std::this_thread::yield();
    });
  });
  return true;
}

unsigned worker_count() { return current_arena().workers; }

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  ScopedWorkers::Arena& a = current_arena();
  if (count == 1 || a.workers == 0) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  int handed_out = 0, handed_back = 0;
  QUORREL_TSAN_RELEASE(&handed_out);
  a.arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
      QUORREL_TSAN_ACQUIRE(&handed_out);
      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
      QUORREL_TSAN_RELEASE(&handed_back);
    });
  });
  QUORREL_TSAN_ACQUIRE(&handed_back);
}

void parallel_for_ranges(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  ScopedWorkers::Arena& a = current_arena();
  if (a.workers == 0) {
    body(0, count);
    return;
  }
  int handed_out = 0, handed_back = 0;
  QUORREL_TSAN_RELEASE(&handed_out);
  a.arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
      QUORREL_TSAN_ACQUIRE(&handed_out);
      body(r.begin(), r.end());
      QUORREL_TSAN_RELEASE(&handed_back);
    });
  });
  QUORREL_TSAN_ACQUIRE(&handed_back);
}

ScopedWorkers::ScopedWorkers(unsigned workers)
    : arena_(new Arena(workers == 0 ? 0 : workers - 1)), previous_(t_override) {
  t_override = arena_;
}

ScopedWorkers::~ScopedWorkers() {
  t_override = previous_;
  delete arena_;
}

}  // namespace quorrel::pool
