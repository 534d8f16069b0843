#pragma once
// The asynchronous task runtime: runs detached tasks on worker threads. Task bodies may
// block (a dialog, a network wait, an elevated process) without starving other tasks:
// a task that finds no idle worker gets a new one, and workers idle for a while end.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorrel::framework {

using FailureHook = std::function<void(std::string_view what)>;

class TaskRuntime {
 public:
  struct Options {
    std::string thread_name = "async-runtime";
    std::chrono::milliseconds idle_timeout{10000};
    // Runs first on every worker thread.
    std::function<void()> on_thread_start;
    // Receives the text of an exception that escapes a task; the worker goes on.
    FailureHook on_failure;
  };

  explicit TaskRuntime(Options options);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);

  // Worker threads alive now (for tests).
  std::size_t thread_count() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorrel::framework
