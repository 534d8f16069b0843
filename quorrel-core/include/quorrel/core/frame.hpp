#pragma once
// The video frame record that travels from the camera through the engine to the outputs.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorrel {

struct Frame {
  std::vector<uint8_t> rgba;                      // width*height*4, rows back to back
  std::optional<std::vector<uint8_t>> alpha;      // subject matte, one byte a pixel
  std::optional<std::vector<uint8_t>> foreground; // foreground colours, three bytes a pixel
  uint32_t width = 0;
  uint32_t height = 0;

  std::size_t pixel_count() const { return std::size_t{width} * height; }
  // Luma plane of rgba: (77 R + 150 G + 29 B) >> 8 per pixel.
  std::vector<uint8_t> luma() const;
};

std::vector<uint8_t> luma_of_rgba(std::span<const uint8_t> rgba);
// The same into `out` (resized to one byte a pixel), whose buffer is reused from frame to frame.
void luma_of_rgba(std::span<const uint8_t> rgba, std::vector<uint8_t>& out);

// Blue-green-red-anything pixels to red-green-blue-255, in place, in 4096-byte chunks on
// the worker pool. A trailing partial pixel stays as it is.
void bgra_to_rgba_inplace(std::span<uint8_t> pixels);

}  // namespace quorrel
