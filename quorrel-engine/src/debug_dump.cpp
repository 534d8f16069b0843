/*
 * Writes the intermediate pictures of one frame as PNG files into a folder for inspecting the
 * matte. write_debug_dump creates the folder and passes each buffer to write_picture.
 * write_picture skips any buffer whose length is not width × height × channels, so a stage with no
 * or mismatched data just leaves its file out. Most one-channel masks use the full frame's size,
 * while the person and still masks use the small frame's size.
 */
#include "quorrel/engine/debug_dump.hpp"

#include <string>
#include <system_error>

#include "quorrel/core/image_codec.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel {

namespace {

// Writes one picture when `bytes` holds exactly its pixels; failures are ignored.
void write_picture(const std::filesystem::path& folder, std::string_view name, std::span<const uint8_t> bytes,
                   uint32_t width, uint32_t height, int channels) {
  // Example: 1280×720 with 4 channels expects 3,686,400 bytes. Widening to size_t before
  // multiplying keeps the product from wrapping in 32 bits.
  const std::size_t expected = std::size_t{width} * height * static_cast<std::size_t>(channels);
  if (width == 0 || height == 0 || bytes.size() != expected) return;
  (void)write_png_file(folder / name, bytes, width, height, channels);
}

}  // namespace

void write_debug_dump(const std::filesystem::path& folder, const DebugDumpImages& images) {
  // A folder that cannot be created is not reported; each write into it then fails and is ignored.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  const Frame& full = images.full;
  const Frame& small = images.small;
  const uint32_t fw = full.width;
  const uint32_t fh = full.height;
  const std::size_t alpha_length = images.alpha_final.size();

  write_picture(folder, "frame.png", full.rgba, fw, fh, 4);
  write_picture(folder, "small.png", small.rgba, small.width, small.height, 4);
  write_picture(folder, "alpha_raw.png", images.alpha_raw, fw, fh, 1);
  write_picture(folder, "alpha_final.png", images.alpha_final, fw, fh, 1);
  if (images.objects && images.objects->size() == alpha_length) {
    write_picture(folder, "objects.png", *images.objects, fw, fh, 1);
  }
  write_picture(folder, "alpha_plate.png", images.alpha_plate, fw, fh, 1);
  write_picture(folder, "alpha_refined.png", images.alpha_refined, fw, fh, 1);
  if (images.person) write_picture(folder, "person.png", *images.person, small.width, small.height, 1);
  // fg has three bytes per pixel, so its length must be three times the one-channel alpha length.
  if (full.foreground && full.foreground->size() == 3 * alpha_length) {
    write_picture(folder, "fg.png", *full.foreground, fw, fh, 3);
  }
  write_picture(folder, "still.png", images.still, small.width, small.height, 1);

  log_line("Debug-Bilder gespeichert: " + folder.string());
}

}  // namespace quorrel
