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
  std::size_t idle = 0;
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

// Each worker keeps the shared part alive, so a runtime may go away while a task still
// blocks; the worker then ends after its task.
void worker(std::shared_ptr<TaskRuntime::Shared> shared, std::size_t index) {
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
    ++shared->idle;
    const bool woke = shared->wake.wait_for(lock, shared->options.idle_timeout,
                                            [&] { return shared->stopping || !shared->queue.empty(); });
    --shared->idle;
    if (!woke || (shared->stopping && shared->queue.empty())) break;
    std::function<void()> task = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      report(shared->options.on_failure, e.what());
    } catch (...) {
      report(shared->options.on_failure, "unknown failure");
    }
    task = nullptr;
    lock.lock();
  }
  --shared->threads;
}

}  // namespace

TaskRuntime::TaskRuntime(Options options) : shared_(std::make_shared<Shared>(std::move(options))) {}

TaskRuntime::~TaskRuntime() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

void TaskRuntime::spawn(std::function<void()> task) {
  std::unique_lock lock(shared_->mutex);
  shared_->queue.push_back(std::move(task));
  // Every queued task needs a worker of its own: a busy one may block for long. Workers
  // still starting count as neither idle nor taken, so they are matched by queued tasks.
  if (shared_->idle < shared_->queue.size()) {
    const std::size_t index = shared_->next_index++;
    ++shared_->threads;
    try {
      std::thread(worker, shared_, index).detach();
    } catch (...) {
      --shared_->threads;
      throw;
    }
  }
  shared_->wake.notify_one();
}

std::size_t TaskRuntime::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace quorrel::framework
