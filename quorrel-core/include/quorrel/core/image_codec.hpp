#pragma once
// Reading and writing pictures through the codec libraries (libpng, libjpeg-turbo,
// libwebp, stb_image for BMP). Nothing here decodes by hand.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorrel/core/result.hpp"

namespace quorrel {

enum class ImageKind { Png, Jpeg, Webp, Bmp };

// The kind a file name's extension names (case-insensitive: png, jpg, jpeg, webp, bmp).
std::optional<ImageKind> image_kind_from_path(const std::filesystem::path& path);

struct DecodedImage {
  std::vector<uint8_t> rgba;  // width*height*4, rows back to back
  uint32_t width = 0;
  uint32_t height = 0;
};

// Refuses pictures of more than `max_pixels` pixels before their pixels are decoded, so a
// small file that claims a huge picture costs nothing.
inline constexpr uint64_t kDefaultMaxDecodePixels = 50'000'000;

Result<DecodedImage> decode_image(std::span<const uint8_t> bytes, ImageKind kind,
                                  uint64_t max_pixels = kDefaultMaxDecodePixels);

// Files larger than this are refused unread.
inline constexpr uint64_t kMaxImageFileBytes = 256ull * 1024 * 1024;

// Reads a regular file (anything else is refused) of at most kMaxImageFileBytes and
// decodes it by its extension. Error texts name what went wrong, never the path.
Result<DecodedImage> decode_image_file(const std::filesystem::path& path,
                                       uint64_t max_pixels = kDefaultMaxDecodePixels);

// PNG of 1 (grey), 3 (RGB) or 4 (RGBA) channels; `pixels` holds width*height*channels bytes.
Result<std::vector<uint8_t>> encode_png(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                        int channels);
Result<void> write_png_file(const std::filesystem::path& path, std::span<const uint8_t> pixels, uint32_t width,
                            uint32_t height, int channels);

// JPEG through one reused compressor handle. Not for use by two threads at once.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // `channels` is 3 (RGB) or 4 (RGBA, alpha ignored).
  Result<std::vector<uint8_t>> encode(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                      int channels, int quality);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace quorrel
