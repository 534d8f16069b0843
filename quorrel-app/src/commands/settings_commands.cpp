// The settings page reads the whole record and changes one setting at a time. Every change
// is made and written to the settings file under the settings lock; the engine sees it the
// next time it reads the record.
#include <variant>

#include "commands.hpp"
#include "quorrel/app/commands/background_image_path.hpp"
#include "quorrel/app/shell/autostart.hpp"
#include "quorrel/app/shell/framework_paths.hpp"
#include "quorrel/settings/settings_file.hpp"

namespace quorrel::commands {
namespace {

// A failed write is not reported (the change holds for the rest of the run); a change that
// would make the file too large to be read at the next start is refused and not kept.
template <class F>
CommandReply change_settings(const CommandCall& c, SharedSettings& settings, F&& change) {
  const FrameworkAppPaths paths(c.app);
  if (settings.update(paths, std::forward<F>(change)) == SettingsSave::TooLarge) {
    return reply_error(std::string(kSettingsTooLarge));
  }
  return reply_null();
}

// The picture form may only name the program's own stored picture: anything else would
// make the engine open a path the page chose, on every start (on Windows a network path
// hands the user's credentials to that host).
Result<void> check_background(const framework::AppHandle& app, const BackgroundChoice& choice) {
  const auto* image = std::get_if<BackgroundChoice::Image>(&choice.value);
  if (image == nullptr) return {};
  auto stored = background_image_path(app);
  if (stored && std::filesystem::path(image->path).lexically_normal() == stored->lexically_normal()) return {};
  return fail("Hintergrundbild nicht erlaubt: nur das gespeicherte Bild kann gewählt werden");
}

// A setter of one boolean field from the page argument `enabled`.
CommandReply set_flag(const CommandCall& c, bool AppState::*field) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto enabled = page_arg(c, "enabled", json::read_bool);
  if (!enabled) return argument_failure(enabled);
  return change_settings(c, **settings, [&](AppState& state) { state.*field = *enabled; });
}

// A setter of one field from one required page argument.
template <class T, class Field>
CommandReply set_field(const CommandCall& c, std::string_view key, Reader<T> reader, Field AppState::*field) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto value = page_arg(c, key, reader);
  if (!value) return argument_failure(value);
  return change_settings(c, **settings, [&](AppState& state) { state.*field = std::move(*value); });
}

}  // namespace

CommandReply run_get_settings(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  const AppState copy = (*settings)->clone();
  return reply_json_text(serialize_app_state(copy));
}

CommandReply run_set_autostart(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto enabled = page_arg(c, "enabled", json::read_bool);
  if (!enabled) return argument_failure(enabled);
  // The entry first, outside the lock: when it cannot follow, the stored choice stays.
  if (auto applied = apply_autostart(c.app, *enabled); !applied) return reply_error(applied.error());
  return change_settings(c, **settings, [&](AppState& state) { state.autostart = *enabled; });
}

CommandReply run_set_background(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto background = page_arg(c, "background", json::read_background_choice);
  if (!background) return argument_failure(background);
  if (auto allowed = check_background(c.app, *background); !allowed) return reply_error(allowed.error());
  return change_settings(c, **settings, [&](AppState& state) { state.background = std::move(*background); });
}

CommandReply run_set_camera(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto camera_id = optional_page_arg(c, "cameraId", json::read_string);
  if (!camera_id) return argument_failure(camera_id);
  return change_settings(c, **settings, [&](AppState& state) {
    // A stored format belongs to the camera it was chosen for.
    if (state.cameraId != *camera_id) state.cameraFormat.reset();
    state.cameraId = std::move(*camera_id);
  });
}

CommandReply run_set_camera_format(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto format = optional_page_arg(c, "format", json::read_finite_camera_format);
  if (!format) return argument_failure(format);
  return change_settings(c, **settings, [&](AppState& state) { state.cameraFormat = *format; });
}

CommandReply run_set_engine(const CommandCall& c) {
  return set_field(c, "engine", json::read_engine_choice, &AppState::engine);
}

CommandReply run_set_subject(const CommandCall& c) {
  return set_field(c, "subject", json::read_subject_mode, &AppState::subject);
}

CommandReply run_set_max_distance(const CommandCall& c) {
  return set_field(c, "maxDistance", json::read_max_distance, &AppState::maxDistance);
}

CommandReply run_set_orientation(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto rotation = page_arg(c, "rotation", json::read_rotation);
  if (!rotation) return argument_failure(rotation);
  auto mirror = page_arg(c, "mirror", json::read_bool);
  if (!mirror) return argument_failure(mirror);
  return change_settings(c, **settings, [&](AppState& state) { state.orientation = Orientation{*rotation, *mirror}; });
}

CommandReply run_set_show_mask(const CommandCall& c) { return set_flag(c, &AppState::showMask); }
CommandReply run_set_other_people(const CommandCall& c) { return set_flag(c, &AppState::otherPeople); }
CommandReply run_set_collect_training(const CommandCall& c) { return set_flag(c, &AppState::collectTraining); }

}  // namespace quorrel::commands
