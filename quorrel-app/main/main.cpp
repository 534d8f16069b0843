// The program's entry: assembles the desktop application and runs its event loop on the
// main thread until the program is told to quit.
#include <cstdio>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/app/shell/startup.hpp"
#include "quorrel/core/thread.hpp"

namespace {

// Generating the configuration needs more stack than a default thread may have.
constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

using Generated = std::optional<quorrel::Result<quorrel::framework::AppConfig>>;

void generate(Generated* out) {
  quorrel::set_current_thread_name("quorrel-config");
  try {
    *out = quorrel::generate_context();
  } catch (...) {
    *out = quorrel::fail(quorrel::current_exception_text());
  }
}

#ifdef _WIN32
DWORD WINAPI generate_thread(LPVOID out) {
  generate(static_cast<Generated*>(out));
  return 0;
}
bool generate_on_big_stack(Generated& out) {
  HANDLE thread = CreateThread(nullptr, kConfigStack, generate_thread, &out, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}
#else
void* generate_thread(void* out) {
  generate(static_cast<Generated*>(out));
  return nullptr;
}
bool generate_on_big_stack(Generated& out) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attributes, kConfigStack) == 0 &&
                       pthread_create(&thread, &attributes, generate_thread, &out) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}
#endif

}  // namespace

int main() {
  quorrel::framework::Builder builder = quorrel::make_app_builder(nullptr);

  Generated generated;
  if (!generate_on_big_stack(generated)) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 101;
  }
  if (!generated || !*generated) {
    std::fprintf(stderr, "failed to generate the application configuration: %s\n",
                 generated ? generated->error().c_str() : "no result");
    return 101;
  }

  auto app = builder.build(std::move(**generated));
  if (!app) {
    std::fprintf(stderr, "Quorrel failed to start: %s\n", app.error().c_str());
    return 101;
  }
  app->run();
}
