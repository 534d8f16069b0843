/*
 * Finds, loads and warms the models and builds the engine's starting state. Matting and person
 * models are warmed on black frames and reset. The object and unified models warm up as they load.
 * The person and object models move into the analysis thread, while the matting and unified models
 * go into the EngineState. A missing or failing model leaves its slot empty and is logged;
 * failures of the matting and person models are also shown in the preview note.
 */
#include "quorrel/engine/model_loading.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "quorrel/engine/engine_host.hpp"
#include "quorrel/engine/library_loader.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel {
namespace {

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

const char* flag(bool value) { return value ? "true" : "false"; }

Frame black_frame(uint32_t width, uint32_t height) {
  Frame frame;
  frame.width = width;
  frame.height = height;
  frame.rgba.assign(std::size_t{width} * height * 4, 0);
  return frame;
}

// Tries each candidate file in order, skipping files that don't exist; the first that loads wins.
// Only the latest failure is kept for the message.
std::optional<MattingModel> load_matting_model(const EngineHost& host, PreviewShared& preview) {
  std::optional<std::string> last_error;
  for (const std::string_view name : kMattingModelFiles) {
    const auto path = model_path(host, name);
    if (!file_exists(path)) continue;
    auto model = MattingModel::create(path);
    if (model) {
      log_line("KI-Modell geladen: " + std::string(name) + " (fp16=" + flag(model->half_precision()) + ")");
      return std::move(*model);
    }
    last_error = std::string(name) + ": " + model.error();
  }
  // When no candidate file existed, the message says no model file was found.
  const std::string text = "KI-Modell nicht geladen: " + last_error.value_or("keine Modelldatei gefunden");
  log_line(text);
  preview.engine_note.set(text);
  return std::nullopt;
}

// Unlike the matting model, there is no existence check, so a missing file shows up as a load
// error in the note.
std::optional<SegmentationModel> load_person_model(const EngineHost& host, PreviewShared& preview) {
  auto model = SegmentationModel::create(model_path(host, kPersonModelFile));
  if (model) return std::move(*model);
  const std::string text = "Personen-Modell nicht geladen: " + model.error();
  log_line(text);
  preview.engine_note.set(text);
  return std::nullopt;
}

// A missing object model file is silent; only a failed load is logged.
std::optional<ObjectModel> load_object_model(const EngineHost& host, const Frame& black) {
  const auto path = model_path(host, kObjectModelFile);
  if (!file_exists(path)) return std::nullopt;
  auto model = ObjectModel::create(path);
  if (!model) {
    log_line("Gegenstands-Modell nicht geladen: " + model.error());
    return std::nullopt;
  }
  (void)model->run(black);
  // The warm-up must not feed the smoothing of the first real job.
  model->prev_probs.clear();
  log_line("Gegenstands-Modell geladen");
  return std::move(*model);
}

std::optional<UnifiedModel> load_unified_model(const EngineHost& host, const Frame& black) {
  const auto path = model_path(host, kUnifiedModelFile);
  if (!file_exists(path)) return std::nullopt;
  auto model = UnifiedModel::create(path);
  if (!model) {
    log_line("Neue KI-Engine nicht geladen: " + model.error());
    return std::nullopt;
  }
  // A black frame meets the black-frame rule: the history is cleared and the network
  // first runs on the first real frame.
  (void)model->process(black, false, false);
  log_line("Neue KI-Engine geladen");
  return std::move(*model);
}

}  // namespace

// The model is looked up under "models/" in the resources, with the build tree's models folder as
// the second place.
std::filesystem::path model_path(const EngineHost& host, std::string_view file_name) {
  const std::string relative = "models/" + std::string(file_name);
  // Only development builds have a second place, the build tree's absolute "models" folder.
  // Any other build has none: a relative fallback would be looked up in whatever folder the
  // program was started from, and the empty path loads nothing.
  std::filesystem::path fallback;
  // The models folder sits next to the development "libs" folder.
  if (const auto libs = development_library_dir()) fallback = libs->parent_path() / "models" / file_name;
  return host.resolve_resource(relative, fallback);
}

EngineState load_models(EngineHost& host, PreviewShared& preview, bool allow_720p) {
  Clock& clock = host.clock();
  std::optional<MattingModel> matting = load_matting_model(host, preview);
  std::optional<SegmentationModel> person = load_person_model(host, preview);

  const Clock::Instant warm_start = clock.now();
  // Both warm-up sizes are plain black frames.
  const Frame black = black_frame(640, 360);
  if (matting) {
    (void)matting->run(black.rgba, black.width, black.height, 480);
    // The full-size warm-up runs only when 720p is allowed.
    if (allow_720p) {
      const Frame black_full = black_frame(1280, 720);
      (void)matting->run(black_full.rgba, black_full.width, black_full.height, 512);
    }
    // Reset after warm-up so the first real frame does not start from the warm-up frames.
    matting->reset();
  }
  if (person) {
    (void)person->person_mask(black, std::nullopt);
    person->reset();
  }
  // The logged time covers only the matting and person warm-ups.
  const auto warm_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - warm_start).count();
  log_line("KI aufgewärmt in " + std::to_string(warm_ms) + " ms (720p=" + flag(allow_720p) + ")");

  std::optional<ObjectModel> objects = load_object_model(host, black);
  std::optional<UnifiedModel> unified = load_unified_model(host, black);

  // The person and object models now belong to the analysis thread, which also receives the host's
  // thread-priority boost.
  AnalysisLink link = start_analysis_thread(std::move(person), std::move(objects),
                                            [&host] { host.boost_thread_priority(); }, clock);

  EngineState state(clock.now(), std::move(link));
  state.classic.matting_model = std::move(matting);
  state.unified_model = std::move(unified);
  return state;
}

}  // namespace quorrel
