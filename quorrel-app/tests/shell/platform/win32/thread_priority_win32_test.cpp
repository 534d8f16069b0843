// The Windows thread priority with stand-ins for the multimedia class scheduler, whose own
// call does not refuse under every system.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "quorrel/app/shell/thread_priority.hpp"

namespace quorrel {
namespace {

void* joined(const wchar_t*, unsigned long*) { return reinterpret_cast<void*>(0x1000); }
void* refused_with_code(const wchar_t*, unsigned long*) {
  SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  return nullptr;
}
void* refused_with_invalid_handle(const wchar_t*, unsigned long*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return INVALID_HANDLE_VALUE;
}
void* refused_without_code(const wchar_t*, unsigned long*) { return nullptr; }

// The priority a fresh thread ends up with after boosting itself with `join`.
int priority_after(JoinSchedulerTask join, bool stale_error = false) {
  int priority = THREAD_PRIORITY_ERROR_RETURN;
  std::thread([&] {
    // An error code left over from an earlier call must not count for this refusal.
    if (stale_error) SetLastError(ERROR_ACCESS_DENIED);
    boost_thread_priority_with(join);
    priority = GetThreadPriority(GetCurrentThread());
  }).join();
  return priority;
}

TEST(ThreadPriority, RaisedOnlyWhenTheSchedulerRefusesWithAnErrorCode) {
  struct Case {
    const char* name;
    JoinSchedulerTask join;
    bool stale_error;
    int priority;
  };
  const Case cases[] = {
      {"joined", joined, false, THREAD_PRIORITY_NORMAL},
      {"refused with a code", refused_with_code, false, THREAD_PRIORITY_ABOVE_NORMAL},
      {"invalid handle with a code", refused_with_invalid_handle, false, THREAD_PRIORITY_ABOVE_NORMAL},
      {"refused without a code", refused_without_code, false, THREAD_PRIORITY_NORMAL},
      {"refused without a code after an older error", refused_without_code, true, THREAD_PRIORITY_NORMAL},
  };
  for (const Case& c : cases) EXPECT_EQ(priority_after(c.join, c.stale_error), c.priority) << c.name;
}

TEST(ThreadPriority, WithTheSystemsScheduler) {
  int priority = THREAD_PRIORITY_ERROR_RETURN;
  std::thread([&] {
    boost_thread_priority();
    priority = GetThreadPriority(GetCurrentThread());
  }).join();
  EXPECT_TRUE(priority == THREAD_PRIORITY_NORMAL || priority == THREAD_PRIORITY_ABOVE_NORMAL) << priority;
}

}  // namespace
}  // namespace quorrel

#endif  // _WIN32
