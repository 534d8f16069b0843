#pragma once
// All resizing of pictures and masks. Exact integer fast paths for the ratios the
// pipeline uses (same size, whole-number shrink, two thirds, whole-number enlargement);
// otherwise a triangle filter (RGBA, luma) or the fixed-point bilinear filter (generic).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorrel {

struct RgbaPicture {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The fast paths alone: nothing when none applies (or the arguments break the contract).
std::optional<std::vector<uint8_t>> try_resize_fast(std::span<const uint8_t> src, uint32_t sw, uint32_t sh,
                                                    uint32_t channels, uint32_t dw, uint32_t dh);

RgbaPicture resize_rgba(const RgbaPicture& src, uint32_t dw, uint32_t dh);
std::vector<uint8_t> resize_rgba_bytes(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw,
                                       uint32_t dh);
std::vector<uint8_t> resize_luma(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);
std::vector<uint8_t> resize_channels(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels,
                                     uint32_t dw, uint32_t dh);
std::vector<uint8_t> resize_rgb(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);
std::vector<uint8_t> resize_bilinear(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels,
                                     uint32_t dw, uint32_t dh);

}  // namespace quorrel
