// How the program's allocator treats the frame buffers. The engine frees and allocates
// buffers of up to a few megabytes every frame; by default mimalloc hands freed pages back
// to the system after 25 ms, less than the 33 ms between two camera frames, so every frame
// faulted its buffers in afresh (hundreds of page faults a frame, each a trip through the
// kernel). Freed pages are kept for a second instead: a running camera reuses them, and an
// idle program still returns them soon after.
#include <mimalloc.h>

namespace {

constexpr long kKeepFreedPagesMs = 1000;

const bool tuned = [] {
  if (mi_option_get(mi_option_decommit_delay) < kKeepFreedPagesMs) {
    mi_option_set(mi_option_decommit_delay, kKeepFreedPagesMs);
  }
  if (mi_option_get(mi_option_segment_decommit_delay) < kKeepFreedPagesMs) {
    mi_option_set(mi_option_segment_decommit_delay, kKeepFreedPagesMs);
  }
  return true;
}();

}  // namespace
