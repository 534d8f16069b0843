#pragma once
// A process (a death test's child) that ends through exit() while a thread of its own runs
// model passes back to back, one of them under way. Its last exit handler, which runs after
// the model runtime's static objects went, waits for the thread to stop and says how its
// passes ended: a pass that was under way while the runtime went, or that started after,
// fails inside it (or crashes the process); a pass that is refused does not.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quorrel::testing {

// One pass: answers nothing after a pass that went well, else why the passes end.
using TestPass = std::function<std::optional<std::string>()>;

// What the process writes to its standard error, followed by why the passes ended, when
// every pass before that went well.
inline constexpr const char* kPassesWentWell = "every earlier pass went well; the last one answered: ";

namespace exit_during_pass {

struct Passes {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stopped{false};
  std::string why_stopped;  // written before `stopped`
};

// Made before the runtime's static objects and never destroyed.
inline Passes* g_passes = nullptr;

inline bool wait_for_the_stop(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!g_passes->stopped.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline void report() {
  if (!wait_for_the_stop(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the thread was still in a pass long after the teardown\n");
    return;
  }
  std::fprintf(stderr, "%s%s\n", kPassesWentWell, g_passes->why_stopped.c_str());
}

}  // namespace exit_during_pass

// Registers the report, then `prepare` loads the models (so the runtime makes its static
// objects after the report was registered, and they go before it runs) and answers the
// pass, which a thread of its own runs over and over until it answers why to stop. Once two
// passes have finished and the next one is under way, the process ends through exit(0); a
// pass that answers before that ends it with status 2.
[[noreturn]] inline void exit_during_a_pass(const std::function<TestPass()>& prepare) {
  using exit_during_pass::g_passes;
  g_passes = new exit_during_pass::Passes;
  std::atexit(exit_during_pass::report);
  std::thread([pass = prepare(), &passes = *g_passes] {
    for (;;) {
      passes.started.fetch_add(1);
      std::optional<std::string> why = pass();
      passes.finished.fetch_add(1);
      if (why) {
        passes.why_stopped = std::move(*why);
        passes.stopped.store(true);
        return;
      }
    }
  }).detach();
  for (;;) {
    if (g_passes->stopped.load()) {
      std::fprintf(stderr, "the passes ended before exit: %s\n", g_passes->why_stopped.c_str());
      std::_Exit(2);
    }
    const int finished = g_passes->finished.load();
    if (finished >= 2 && g_passes->started.load() > finished) std::exit(0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace quorrel::testing
