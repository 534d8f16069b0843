/*
 * Gives threads a name and sends any exception that escapes a thread body to one process-wide
 * failure hook, or to stderr when no hook is set. spawn_named starts the thread, sets its name,
 * and runs the body inside a catch-all. A caught exception becomes text through
 * current_exception_text and is passed to report_thread_failure. The hook is shared by all threads
 * and guarded by a mutex, while each thread's name is thread-local.
 */
#include "quorrel/core/thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace quorrel {
namespace {

std::mutex g_hook_mutex;
ThreadFailureHook g_hook;
thread_local std::string t_name;

}  // namespace

void set_thread_failure_hook(ThreadFailureHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void report_thread_failure(std::string_view what) {
  ThreadFailureHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    // Only the copy is taken under the lock, and the hook runs after the lock is released. A hook
    // that calls set_thread_failure_hook therefore does not deadlock on the non-recursive mutex.
    hook = g_hook;
  }
  const std::string name = current_thread_name();
  if (hook) {
    hook(name, what);
  } else {
    // The view need not end in a null byte, so its length is passed explicitly through %.*s.
    std::fprintf(stderr, "thread '%s' failed: %.*s\n", name.c_str(), static_cast<int>(what.size()), what.data());
  }
}

std::string current_exception_text() {
  try {
    // Rethrows the exception in flight, so this must be called from inside a catch handler; with
    // no active exception, std::terminate is called.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void set_current_thread_name(std::string_view name) {
  t_name = std::string(name);
  // The system keeps at most 15 bytes of a thread's name.
  const std::string system_name = t_name.substr(0, 15);
  pthread_setname_np(pthread_self(), system_name.c_str());
}

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  return "<unnamed>";
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_current_thread_name(name);
    try {
      body();
    } catch (...) {
      report_thread_failure(current_exception_text());
    }
  });
}

}  // namespace quorrel
