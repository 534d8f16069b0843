#pragma once
// The asynchronous task runtime: runs detached tasks on worker threads. Task bodies may
// block (a dialog, a network wait, an elevated process) without starving other tasks: a
// task that finds no free worker gets a new one, up to a fixed number of threads; beyond
// that, tasks wait in a queue of bounded length, and a task that finds the queue full is
// refused. Workers idle for a while end.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

using FailureHook = std::function<void(std::string_view what)>;

// Starts a detached thread that runs the body; throws when no thread can be started.
using ThreadStarter = std::function<void(std::function<void()> body)>;

class TaskRuntime {
 public:
  struct Options {
    std::string thread_name = "async-runtime";
    std::chrono::milliseconds idle_timeout{10000};
    // Runs first on every worker thread.
    std::function<void()> on_thread_start;
    // Receives the text of an exception that escapes a task; the worker goes on.
    FailureHook on_failure;
    // Enough for the blocking commands a page can have open at once, and far below what
    // the system allows a process.
    std::size_t max_threads = 32;
    // Tasks waiting for a worker while all max_threads are busy.
    std::size_t max_queued = 256;
    // How worker threads are started; empty: a plain detached std::thread.
    ThreadStarter start_thread;
  };

  explicit TaskRuntime(Options options);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues the task, or answers why it will not run (the queue is full, or no worker exists
  // and none can be started); a refused task is destroyed before this returns.
  Result<void> spawn(std::function<void()> task);

  // Worker threads alive now (for tests).
  std::size_t thread_count() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorrel::framework
