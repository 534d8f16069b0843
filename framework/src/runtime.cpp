#include "quorrel/framework/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace quorrel::framework {

struct TaskRuntime::Shared {
  explicit Shared(Options o) : options(std::move(o)) {}
  Options options;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  // Workers not running a task: waiting for one, or still starting (and so about to).
  std::size_t free = 0;
  std::size_t next_index = 0;
  bool stopping = false;
};

namespace {

void report(const FailureHook& hook, const std::string& what) {
  if (hook) {
    hook(what);
  } else {
    std::fprintf(stderr, "task failed: %s\n", what.c_str());
  }
}

void run_task(const TaskRuntime::Shared& shared, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    report(shared.options.on_failure, e.what());
  } catch (...) {
    report(shared.options.on_failure, "unknown failure");
  }
}

// Each worker keeps the shared part alive, so a runtime may go away while a task still
// blocks; the worker then ends after the tasks still queued.
void worker(const std::shared_ptr<TaskRuntime::Shared>& shared, std::size_t index) {
  const std::string name = (shared->options.thread_name + "-" + std::to_string(index)).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  if (shared->options.on_thread_start) {
    try {
      shared->options.on_thread_start();
    } catch (...) {
    }
  }
  std::unique_lock lock(shared->mutex);
  for (;;) {
    const bool woke = shared->wake.wait_for(lock, shared->options.idle_timeout,
                                            [&] { return shared->stopping || !shared->queue.empty(); });
    if (!woke || shared->queue.empty()) break;
    std::function<void()> task = std::move(shared->queue.front());
    shared->queue.pop_front();
    --shared->free;
    lock.unlock();
    run_task(*shared, task);
    task = nullptr;
    lock.lock();
    ++shared->free;
  }
  --shared->free;
  --shared->threads;
}

// Starts one more worker; the caller holds the lock. A worker counts as free from here on,
// so tasks queued while it starts are matched against it.
Result<void> start_worker(const std::shared_ptr<TaskRuntime::Shared>& shared) {
  const std::size_t index = shared->next_index++;
  auto body = [shared, index] { worker(shared, index); };
  try {
    if (shared->options.start_thread) {
      shared->options.start_thread(std::move(body));
    } else {
      std::thread(std::move(body)).detach();
    }
  } catch (const std::exception& e) {
    return error(std::string("cannot start a task thread: ") + e.what());
  } catch (...) {
    return error("cannot start a task thread");
  }
  ++shared->threads;
  ++shared->free;
  return {};
}

}  // namespace

TaskRuntime::TaskRuntime(Options options) : shared_(std::make_shared<Shared>(std::move(options))) {}

TaskRuntime::~TaskRuntime() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

Result<void> TaskRuntime::spawn(std::function<void()> task) {
  // A refused task is destroyed with the parameter, after the lock is released: its captures
  // may answer someone on their way out.
  std::lock_guard lock(shared_->mutex);
  Shared& s = *shared_;
  if (s.free <= s.queue.size()) {
    const bool queue_full = s.queue.size() - s.free >= s.options.max_queued;
    // Every queued task needs a worker of its own while threads remain: a busy one may
    // block for long. When no more can be started, a worker that exists takes the task once
    // it is done with its own.
    if (s.threads < s.options.max_threads) {
      if (auto started = start_worker(shared_); !started && (s.threads == 0 || queue_full)) return started;
    } else if (queue_full) {
      return error("task queue full: " + std::to_string(s.queue.size()) + " tasks wait for " +
                   std::to_string(s.threads) + " busy threads");
    }
  }
  s.queue.push_back(std::move(task));
  s.wake.notify_one();
  return {};
}

std::size_t TaskRuntime::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace quorrel::framework
