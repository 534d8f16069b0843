/*
 * Places the stored background picture at backgrounds/background.png inside the framework's app
 * data folder and passes that folder's failure on.
 */
#include "quorrel/app/commands/background_image_path.hpp"

namespace quorrel {

Result<std::filesystem::path> background_image_path(const framework::AppHandle& app) {
  auto data = app.path().app_data_dir();
  if (!data) return fail(data.error());
  return *data / "backgrounds" / "background.png";
}

}  // namespace quorrel
