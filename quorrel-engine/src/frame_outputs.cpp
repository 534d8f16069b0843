#include "quorrel/engine/frame_outputs.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "quorrel/core/folder_entries.hpp"
#include "quorrel/engine/engine_host.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/engine/virtual_camera.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel {
namespace {

// At least 3 whole seconds since `last` (or no `last` at all).
bool paced(const std::optional<Clock::Instant>& last, Clock::Instant now) {
  return !last || std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= kTrainingPace;
}

std::vector<uint8_t> rgb_of_rgba(std::span<const uint8_t> rgba, std::size_t pixels) {
  std::vector<uint8_t> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[3 * i] = rgba[4 * i];
    rgb[3 * i + 1] = rgba[4 * i + 1];
    rgb[3 * i + 2] = rgba[4 * i + 2];
  }
  return rgb;
}

// A picture gets its name only once it is whole: written under one fixed name first, then
// renamed. A full disk leaves no empty or cut-off picture that would count toward the
// folder's limit, and a part left behind by a crash is taken over by the next save.
bool write_whole(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  const auto part = path.parent_path() / "training.part";
  bool ok = false;
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ok = static_cast<bool>(out);
  }
  std::error_code error;
  if (ok) std::filesystem::rename(part, path, error);
  if (ok && !error) return true;
  std::filesystem::remove(part, error);
  return false;
}

}  // namespace

bool save_training_image(OutputPacing& pacing, EngineHost& host, const AppState& snapshot, const Frame& small,
                         Clock::Instant now) {
  if (!snapshot.collectTraining || !paced(pacing.last_training, now)) return false;
  pacing.last_training = now;
  const auto dir = host.training_dir();
  if (!dir) return false;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);

  // Counted as the settings page counts them; a folder that cannot be listed does not stop
  // the save.
  if (const auto entries = count_folder_entries(*dir); entries && *entries >= kMaxTrainingEntries) return false;

  const auto since_epoch = host.clock().wall_now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  const auto file = *dir / (std::to_string(ms < 0 ? 0 : ms) + ".jpg");

  if (small.rgba.size() < small.pixel_count() * 4) return false;
  const auto rgb = rgb_of_rgba(small.rgba, small.pixel_count());
  auto jpeg = pacing.jpeg.encode(rgb, small.width, small.height, 3, kTrainingJpegQuality);
  if (!jpeg) return false;
  const bool written = write_whole(file, *jpeg);
  // One line for a run of failures (a full disk fails every 3 s), another once one was saved.
  if (!written && !pacing.training_failing) log_line("Trainingsbild konnte nicht gespeichert werden: " + dir->string());
  pacing.training_failing = !written;
  return written;
}

bool offer_for_sharing(OutputPacing& pacing, EngineHost& host, const AppState& snapshot, const Frame& small,
                       Clock::Instant now) {
  if (!snapshot.shareTraining || snapshot.shareConsent != 2) return false;
  if (!snapshot.installId || !paced(pacing.last_share, now)) return false;
  pacing.last_share = now;
  host.offer_share(*snapshot.installId, small.rgba, small.width, small.height);
  return true;
}

std::optional<Frame> send_frame_outputs(VirtualCamera* vcam, bool send_to_vcam, PreviewShared& preview,
                                        bool preview_active, Frame output, std::optional<Frame> mask_view,
                                        bool vcam_rows_converted) {
  if (send_to_vcam && vcam != nullptr) {
    if (vcam_rows_converted) {
      vcam->send_converted();
    } else {
      vcam->send_frame(output.rgba);
    }
  }
  if (!preview_active) return std::nullopt;
  return preview.store_frame(mask_view ? std::move(*mask_view) : std::move(output));
}

void write_unified_dump(const std::filesystem::path& folder, const Frame& prepared, const Frame& small,
                        std::span<const uint8_t> unified_mask, std::span<const uint8_t> alpha_final) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  (void)write_png_file(folder / "frame.png", prepared.rgba, prepared.width, prepared.height, 4);
  (void)write_png_file(folder / "small.png", small.rgba, small.width, small.height, 4);
  (void)write_png_file(folder / "unified.png", unified_mask, small.width, small.height, 1);
  (void)write_png_file(folder / "alpha_final.png", alpha_final, prepared.width, prepared.height, 1);
  log_line("Debug-Bilder gespeichert: " + folder.string());
}

}  // namespace quorrel
