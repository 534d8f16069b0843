#pragma once

namespace quorrel {

// Raises the calling thread for capture work: the multimedia "Capture" class on Windows,
// else above-normal priority; silent when the system refuses.
void boost_thread_priority();

}  // namespace quorrel
