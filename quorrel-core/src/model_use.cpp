#include "quorrel/core/model_use.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

// The leak checker comes with the address sanitizer (gcc says so with __SANITIZE_ADDRESS__).
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quorrel {
namespace {

struct ModelUse {
  std::mutex mutex;
  std::condition_variable changed;
  int busy = 0;             // passes under way; guarded by mutex
  bool ended = false;       // guarded by mutex
  std::size_t kept = 0;     // guarded by mutex
};

// Never destroyed: threads that were let go may still finish a pass while the static
// objects of the process are torn down.
ModelUse& model_use() {
  static auto* use = new ModelUse;
  return *use;
}

// Runs before the static objects made up to its registration go. Idle threads are not
// waited for: they touch the runtime only through a pass, which they no longer get.
void hold_for_passes_under_way() {
  ModelUse& use = model_use();
  std::unique_lock lock(use.mutex);
  if (use.ended) return;  // a hold registered later has waited already
  use.ended = true;
  (void)use.changed.wait_for(lock, kModelPassGrace, [&] { return use.busy == 0; });
}

}  // namespace

ModelPass::ModelPass() {
  ModelUse& use = model_use();
  std::lock_guard lock(use.mutex);
  admitted_ = !use.ended;
  if (admitted_) ++use.busy;
}

ModelPass::~ModelPass() {
  if (!admitted_) return;
  ModelUse& use = model_use();
  {
    std::lock_guard lock(use.mutex);
    --use.busy;
  }
  use.changed.notify_all();
}

void hold_process_end_for_model_passes() { (void)std::atexit(hold_for_passes_under_way); }

bool model_passes_ended() {
  ModelUse& use = model_use();
  std::lock_guard lock(use.mutex);
  return use.ended;
}

std::size_t runtime_objects_kept() {
  ModelUse& use = model_use();
  std::lock_guard lock(use.mutex);
  return use.kept;
}

void keep_until_the_process_ends(const void* object) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(object);
#else
  (void)object;
#endif
  ModelUse& use = model_use();
  std::lock_guard lock(use.mutex);
  ++use.kept;
}

}  // namespace quorrel
