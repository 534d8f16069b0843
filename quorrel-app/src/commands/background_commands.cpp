// The background picture and the training folder. The picture commands run as tasks: the
// dialog, decoding, scaling and writing happen outside any lock, which is taken only to
// store the choice and save the settings.
#include <atomic>
#include <mutex>

#include "commands.hpp"
#include "quorrel/app/shell/engine_start.hpp"
#include "quorrel/app/commands/background_image_path.hpp"
#include "quorrel/app/commands/background_picture.hpp"
#include "quorrel/app/shell/framework_paths.hpp"
#include "quorrel/app/shell/vcam_platform.hpp"
#include "quorrel/core/folder_entries.hpp"
#include "quorrel/framework/plugins.hpp"
#include "quorrel/settings/settings_file.hpp"

namespace quorrel::commands {
namespace {

namespace fs = std::filesystem;

// Two picks at once would race on the one stored picture: while a dialog is open a second
// pick is refused.
struct BackgroundPicking {
  std::atomic<bool> open{false};
};

BackgroundPicking& picking(const framework::AppHandle& app) {
  // The first caller registers it; later ones (and a racing one) find the same state.
  (void)app.manage<BackgroundPicking>();
  return app.state<BackgroundPicking>();
}

struct PickGuard {
  BackgroundPicking& picking;
  ~PickGuard() { picking.open.store(false); }
};

framework::FileDialogRequest background_dialog() {
  framework::FileDialogRequest request;
  request.title = "Hintergrundbild auswählen";
  request.filters.push_back(framework::FileFilter{"Bilder", {"png", "jpg", "jpeg", "webp", "bmp"}});
  return request;
}

void set_background_image(const CommandCall& c, SharedSettings& settings, const std::string& path) {
  const FrameworkAppPaths paths(c.app);
  settings.update(paths, [&](AppState& state) { state.background.value = BackgroundChoice::Image{path}; });
}

// The stored picture decoded, or none when it is missing or does not decode.
std::optional<DecodedImage> stored_picture(const fs::path& file) {
  auto picture = decode_image_file(file, kMaxBackgroundPixels);
  if (!picture) return std::nullopt;
  return std::move(*picture);
}

CommandReply reply_thumbnail(const DecodedImage& picture) {
  auto thumbnail = make_thumbnail(picture);
  if (!thumbnail) return reply_error(std::move(thumbnail.error()));
  return reply_json(std::move(*thumbnail));
}

}  // namespace

CommandReply run_get_background_thumbnail(const CommandCall& c) {
  auto file = background_image_path(c.app);
  if (!file) return reply_error(std::move(file.error()));
  const auto picture = stored_picture(*file);
  if (!picture) return reply_null();
  return reply_thumbnail(*picture);
}

CommandReply run_pick_background_image(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto* dialogs = c.app.try_state<framework::Dialogs>();
  if (dialogs == nullptr) return reply_error("Dateiauswahl nicht verfügbar");
  BackgroundPicking& guard = picking(c.app);
  if (guard.open.exchange(true)) return reply_error("Die Bildauswahl ist bereits geöffnet");
  const PickGuard release{guard};

  auto chosen = dialogs->blocking_pick_file(background_dialog(), c.call.window);
  if (!chosen) return reply_error(std::move(chosen.error()));
  if (!*chosen) return reply_null();

  auto picture = load_picked_picture(**chosen);
  if (!picture) return reply_error(std::move(picture.error()));
  const DecodedImage fitted = fit_background_width(std::move(*picture));

  auto file = background_image_path(c.app);
  if (!file) return reply_error(std::move(file.error()));
  std::error_code error;
  fs::create_directories(file->parent_path(), error);
  if (error) return reply_error(error.message());
  if (auto written = write_png_atomically(*file, fitted); !written) return reply_error(std::move(written.error()));

  const std::string path = path_text(*file);
  set_background_image(c, **settings, path);
  auto thumbnail = make_thumbnail(fitted);
  if (!thumbnail) return reply_error(std::move(thumbnail.error()));
  return reply_json_text(serialize_background_pick(BackgroundPick{path, std::move(*thumbnail)}));
}

CommandReply run_use_saved_background_image(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto file = background_image_path(c.app);
  if (!file) return reply_error(std::move(file.error()));
  const auto picture = stored_picture(*file);
  if (!picture) return reply_null();
  set_background_image(c, **settings, path_text(*file));
  return reply_thumbnail(*picture);
}

CommandReply run_get_training_info(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  const auto folder = training_dir(c.app);
  // The listing runs before the lock is taken: the lock guards one field read.
  const uint64_t count = folder ? count_folder_entries(*folder).value_or(0) : 0;
  bool enabled = false;
  {
    std::lock_guard lock((*settings)->mutex);
    enabled = (*settings)->state.collectTraining;
  }
  return reply_json_text(serialize_training_info(TrainingInfo{enabled, count, folder ? path_text(*folder) : std::string()}));
}

}  // namespace quorrel::commands
