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

void boost_thread_priority() {
#ifdef _WIN32
  DWORD task_index = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(L"Capture", &task_index);
  if (task == nullptr || task == INVALID_HANDLE_VALUE) SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
#else
  // One nice step up, like above-normal; unprivileged users are refused, which is fine.
  const id_t thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, thread, current - 1);
#endif
}

}  // namespace quorrel
