#pragma once
// How a program of ours ends once its window loop is over: its other threads (the engine,
// model passes, update checks) run until the very end, so the process leaves without
// tearing its static objects down underneath them. Output still buffered is written first.
// In an address-sanitizer build the leak check runs first, as it would at exit() (the
// threads still running hold what they use on their stacks, so it is not reported).
#include <cstdio>
#include <cstdlib>

// The leak checker comes with the address sanitizer (gcc says so with __SANITIZE_ADDRESS__).
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quorrel::framework {

[[noreturn]] inline void end_process(int code) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // ends the process with the sanitizer's exit code on a leak
#endif
  std::_Exit(code);
}

}  // namespace quorrel::framework
