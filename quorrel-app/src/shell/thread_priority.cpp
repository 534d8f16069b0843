#include "quorrel/app/shell/thread_priority.hpp"

#ifdef _WIN32
#include <windows.h>
#include <avrt.h>
#else
#include <sys/resource.h>

#include <cerrno>
#include <unistd.h>
#endif

namespace quorrel {

#ifdef _WIN32

void boost_thread_priority_with(JoinSchedulerTask join) {
  DWORD task_index = 0;
  SetLastError(0);
  const HANDLE task = join(L"Capture", &task_index);
  if (task != nullptr && task != INVALID_HANDLE_VALUE) return;
  // Only a refusal that comes with an error code counts as one; an empty answer without a
  // code leaves the thread as it is.
  if (GetLastError() != 0) (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

void boost_thread_priority() { boost_thread_priority_with(&AvSetMmThreadCharacteristicsW); }

#else

void boost_thread_priority() {
  // One nice step up, like above-normal; unprivileged users are refused, which is fine.
  const id_t thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, thread, current - 1);
}

#endif

}  // namespace quorrel
