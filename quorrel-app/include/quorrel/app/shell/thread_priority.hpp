#pragma once

namespace quorrel {

// Raises the calling thread for capture work: the multimedia "Capture" class on Windows,
// else above-normal priority when the class is refused with an error code; silent
// whatever the system answers.
void boost_thread_priority();

#ifdef _WIN32
// The same with the multimedia class scheduler's call handed in (the form of
// AvSetMmThreadCharacteristicsW), so that its refusals can be tried out.
using JoinSchedulerTask = void* (*)(const wchar_t* task_name, unsigned long* task_index);
void boost_thread_priority_with(JoinSchedulerTask join);
#endif

}  // namespace quorrel
