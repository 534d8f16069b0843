#pragma once
// How a program of ours ends once its window loop is over: its other threads (the engine,
// model passes, update checks) run until the very end, so the process leaves without
// tearing its static objects down underneath them. Output still buffered is written first.
#include <cstdio>
#include <cstdlib>

namespace quorrel::framework {

[[noreturn]] inline void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace quorrel::framework
