/*
 * Builds the training-picture folder as "training" under the application data folder, and fails
 * when there is no such folder.
 */
#include "quorrel/engine/engine_host.hpp"

namespace quorrel {

Result<std::filesystem::path> EngineHost::training_dir() const {
  const auto data = paths().app_data_dir();
  if (!data) return fail("no application data folder");
  return *data / "training";
}

}  // namespace quorrel
