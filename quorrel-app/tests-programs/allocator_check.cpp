// Confirms that mimalloc serves the process's malloc and operator new when linked the
// way the executable is, with its settings for frame buffers, and that the executable
// itself needs mimalloc.
#include <mimalloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  int failures = 0;
  void* from_malloc = std::malloc(100);
  auto from_new = std::make_unique<std::string>(200, 'x');
  if (!mi_is_in_heap_region(from_malloc)) {
    std::puts("FAIL malloc is not served by mimalloc");
    ++failures;
  }
  if (!mi_is_in_heap_region(from_new->data())) {
    std::puts("FAIL operator new is not served by mimalloc");
    ++failures;
  }
  std::free(from_malloc);
  // Frame buffers freed at one frame are still there for the next (frames come every 33 ms).
  if (mi_option_get(mi_option_decommit_delay) < 1000 || mi_option_get(mi_option_segment_decommit_delay) < 1000) {
    std::puts("FAIL freed pages go back to the system within a second");
    ++failures;
  }
  if (argc > 1) {
    // The executable names mimalloc among the libraries it needs.
    std::ifstream in(argv[1], std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.find("libmimalloc.so") == std::string::npos) {
      std::printf("FAIL %s does not link mimalloc\n", argv[1]);
      ++failures;
    }
  }
  if (failures == 0) std::printf("ok   mimalloc %d is the process allocator\n", mi_version());
  return failures == 0 ? 0 : 1;
}
