#pragma once
// The process-wide record of the inference runtime's use. Threads that are never joined
// (the engine, the analysis thread) run models until the very end of the process. When the
// process ends in an orderly way (exit(), a return from main) its static objects are torn
// down, the runtime's among them: a pass under way then gets a moment to finish first, and
// from then on no pass starts. Every call into the runtime goes through `Session`, which
// counts itself here; a caller may hold a pass of its own around several runs (a job).
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace quorrel {

// How long the end of the process waits for the passes under way.
inline constexpr std::chrono::seconds kModelPassGrace{3};

// Counts the calling thread as busy with the runtime for its lifetime, unless the end of
// the process has begun: then it is refused and counts nothing. Passes nest (a run inside
// a job); an inner one is refused once the end has begun, it never waits.
class ModelPass {
 public:
  ModelPass();
  ~ModelPass();
  ModelPass(const ModelPass&) = delete;
  ModelPass& operator=(const ModelPass&) = delete;
  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_ = false;
};

// The error text of a pass refused because the process is ending.
inline constexpr const char* kModelPassRefused = "the process is ending: the model runtime takes no more work";

// Makes the orderly end of the process wait, before the static objects that exist now are
// torn down, until no pass is under way (at most kModelPassGrace), and refuse every pass
// from its start on. Called once the runtime has made its static objects; a later call
// holds the end before the ones made since as well.
void hold_process_end_for_model_passes();

// Whether the end of the process has begun: passes are refused.
bool model_passes_ended();

// How many runtime objects were kept past the end of the process (see `release_or_keep`).
std::size_t runtime_objects_kept();

// Keeps `object` for the rest of the process without destroying it, marked for the leak
// checker as kept on purpose.
void keep_until_the_process_ends(const void* object);

// Destroys the runtime object counted as a pass, or, once the end of the process has
// begun, keeps it: its release would reach into the runtime's torn-down state.
template <class T>
void release_or_keep(std::unique_ptr<T>& object) {
  if (!object) return;
  if (const ModelPass pass; pass) {
    object.reset();
  } else {
    keep_until_the_process_ends(object.release());
  }
}

// Move-assigns a runtime object: the one it replaces is released or kept as above.
template <class T>
void replace_or_keep(std::unique_ptr<T>& object, std::unique_ptr<T>&& replacement) {
  if (&object == &replacement) return;
  release_or_keep(object);
  object = std::move(replacement);
}

}  // namespace quorrel
