#pragma once
// The classic pipeline's debug pictures: the frames it worked on and the matte at each of
// its steps, written as PNG files into a folder of their own.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "quorrel/core/frame.hpp"

namespace quorrel {

// The file names in writing order.
inline constexpr std::array<std::string_view, 10> kDebugDumpFiles = {
    "frame.png",       "small.png",         "alpha_raw.png", "alpha_final.png", "objects.png",
    "alpha_plate.png", "alpha_refined.png", "person.png",    "fg.png",          "still.png"};

// What one dump shows. The alphas are at the full frame's size, `person` and `still` at
// the small frame's.
struct DebugDumpImages {
  const Frame& full;
  const Frame& small;
  std::span<const uint8_t> alpha_raw;      // after upsampling, before any refinement
  std::span<const uint8_t> alpha_final;    // after the held objects
  std::optional<std::span<const uint8_t>> objects;  // the merged held-objects mask
  std::span<const uint8_t> alpha_plate;    // after the clean plate
  std::span<const uint8_t> alpha_refined;  // after the refinement
  std::optional<std::span<const uint8_t>> person;
  std::span<const uint8_t> still;          // the refinement's stillness counters
};

// Creates `folder` with its missing parents and writes the pictures whose data is there
// and of the right size; a folder or file that cannot be written is skipped silently.
// Then logs "Debug-Bilder gespeichert: {folder}".
void write_debug_dump(const std::filesystem::path& folder, const DebugDumpImages& images);

}  // namespace quorrel
