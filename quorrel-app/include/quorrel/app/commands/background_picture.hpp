#pragma once
// The picture behind the cut-out person: a copy of the user's choice, at most 1920 pixels
// wide, stored as an RGBA PNG, and the small JPEG preview the settings page shows of it.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "quorrel/core/image_codec.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/engine/background.hpp"  // kMaxBackgroundPixels: the engine refuses the same pictures

namespace quorrel {

inline constexpr uint32_t kMaxBackgroundWidth = 1920;
inline constexpr uint32_t kThumbnailWidth = 320;
inline constexpr uint32_t kThumbnailHeight = 180;

// Decodes the file by its extension: "Bild konnte nicht geladen werden: {codec's text}",
// or for a picture over the pixel limit the German reason in its place.
Result<DecodedImage> load_picked_picture(const std::filesystem::path& file);

// Wider than 1920: scaled to 1920 wide and round(height * 1920 / width) high (at least 1)
// with a three-lobe Lanczos filter; otherwise unchanged.
DecodedImage fit_background_width(DecodedImage picture);

// Resampling with a three-lobe Lanczos filter, each channel on its own.
DecodedImage resize_lanczos3(const DecodedImage& picture, uint32_t width, uint32_t height);
// Each target pixel the mean of the source area its cell covers (partly covered pixels
// by their share); enlarges as well as it shrinks.
DecodedImage resize_area(const DecodedImage& picture, uint32_t width, uint32_t height);

// Fitted into 320 x 180 (enlarged when smaller), as "data:image/jpeg;base64,…" of a JPEG
// of quality 75; alpha is dropped without blending.
Result<std::string> make_thumbnail(const DecodedImage& picture);

std::string base64_encode(std::span<const uint8_t> bytes);

// Writes the PNG to a temporary file beside `file` and renames it over `file`: a reader
// finds the old picture or the new one, never part of one. Temporary files of `file` that an
// interrupted earlier save left beside it are removed first. Not for two saves at once.
Result<void> write_png_atomically(const std::filesystem::path& file, const DecodedImage& picture);

}  // namespace quorrel
