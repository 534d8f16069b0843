/*
 * Decodes PNG bytes held in memory into an Icon of 8-bit RGBA pixels with libpng's simplified API,
 * refusing unreadable data and any image with a zero side or a side above 4096 pixels.
 */
#include "icon.hpp"

#include <png.h>

#include <cstring>
#include <limits>

namespace quorrel::framework {

Result<Icon> decode_png_icon(std::span<const std::uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return error(std::string("icon is not a readable PNG: ") + image.message);
  }
  // Set before PNG_IMAGE_SIZE and the finish call, both of which size rows from it: a 16×16 icon
  // takes 16 × 16 × 4 = 1024 bytes.
  image.format = PNG_FORMAT_RGBA;
  // Program icons are small; refuse sizes whose byte count would not fit.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return error("icon size out of range");
  }
  Icon icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    return error("icon is not a readable PNG: " + message);
  }
  return icon;
}

}  // namespace quorrel::framework
