#pragma once
// Every thread of the program starts through spawn_named: it gets its name (the system
// keeps 15 bytes of it, we keep all of it for log lines), and an exception that escapes
// its body is reported through the thread-failure hook before the thread ends.
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quorrel {

// Called with the thread's full name and the failure text of an unexpected failure.
using ThreadFailureHook = std::function<void(std::string_view thread_name, std::string_view what)>;

// Replaces the hook (the log installs its own); without one, failures go to stderr.
void set_thread_failure_hook(ThreadFailureHook hook);

// Reports an unexpected failure of the calling thread through the hook. For code that
// catches such a failure itself (a supervisor) and so keeps it from reaching spawn_named.
void report_thread_failure(std::string_view what);

// Text of the exception currently being handled ("unknown failure" when it is not a std::exception).
std::string current_exception_text();

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// Full name of the calling thread as set through this module ("main" for the main thread
// of a program that never named it, else "<unnamed>").
std::string current_thread_name();

// Starts a named thread. A thread that cannot be created throws std::system_error.
std::thread spawn_named(std::string name, std::function<void()> body);

}  // namespace quorrel
