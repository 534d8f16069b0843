#pragma once
// The process-wide data-parallel worker pool. Pixel kernels cut their output into
// independent tasks (rows, row pairs, columns, 4096-byte chunks) and hand them here;
// the caller blocks until every task has run. Tasks must write disjoint outputs, so a
// result never depends on how many workers there are.
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace quorrel::pool {

// Starts a named thread running the body; throws when it cannot (as spawn_named does).
using ThreadStarter = std::function<std::thread(std::string name, std::function<void()> body)>;

struct PoolConfig {
  unsigned workers = 3;
  std::string thread_name_prefix = "quorrel-worker-";
  // Runs first thing on every worker thread (after it has been named).
  std::function<void()> on_worker_start;
  // How worker threads are started; empty: spawn_named.
  ThreadStarter start_thread;
};

// Sets the pool up. Only the first call takes effect, and only if no kernel has used the
// pool yet; answers whether this call configured it. Workers that cannot be started are
// left out (worker_count tells how many did); with none, kernels run on their callers.
bool configure(PoolConfig config);

// Number of worker threads of the pool that kernels on this thread use.
unsigned worker_count();

// Runs body(i) for every i in [0, count); any thread may call it, several at once.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

// Runs body(begin, end) over consecutive sub-ranges that together cover [0, count);
// for kernels whose per-index work is tiny.
void parallel_for_ranges(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body);

// Below about this many pixels (or bytes) a whole pass costs less than waking the workers.
inline constexpr std::size_t kMinParallelWork = std::size_t{1} << 17;

// Whether a pass over `work` pixels is worth handing to the workers.
constexpr bool worth_parallel(std::size_t work) { return work >= kMinParallelWork; }

// As above, but for a pass whose whole cost is about `work` pixels: small passes run on the
// calling thread, as one range. The result is the same either way, since tasks write
// disjoint outputs.
void parallel_for(std::size_t count, std::size_t work, const std::function<void(std::size_t)>& body);
void parallel_for_ranges(std::size_t count, std::size_t work,
                         const std::function<void(std::size_t, std::size_t)>& body);

// Test helper: while alive, kernels called from this thread run on a private pool with
// the given number of workers (1 = everything on the calling thread).
class ScopedWorkers {
 public:
  explicit ScopedWorkers(unsigned workers);
  ~ScopedWorkers();
  ScopedWorkers(const ScopedWorkers&) = delete;
  ScopedWorkers& operator=(const ScopedWorkers&) = delete;

  struct Arena;

 private:
  Arena* arena_;
  Arena* previous_;
};

}  // namespace quorrel::pool
