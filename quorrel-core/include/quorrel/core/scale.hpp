#pragma once
// All resizing of pictures and masks. Exact integer fast paths for the ratios the
// pipeline uses (same size, whole-number shrink, two thirds, whole-number enlargement);
// otherwise a triangle filter (RGBA, luma) or the fixed-point bilinear filter (generic).
//
// Byte images are rows of width * channels bytes, top to bottom, channels interleaved.
// Every call needs all sizes and the channel count at least 1 and a source of at least
// sw * sh * channels bytes. A call that breaks this never yields a picture:
// try_resize_fast returns nothing, every other function throws std::invalid_argument.
// The fast paths and the bilinear filter run their rows on the worker pool; the triangle
// filter runs on the calling thread. Nothing keeps state: any thread may call at any time.
#include <array>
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
// Same size copies the whole source, bytes beyond sw * sh * channels included.
std::optional<std::vector<uint8_t>> try_resize_fast(std::span<const uint8_t> src, uint32_t sw, uint32_t sh,
                                                    uint32_t channels, uint32_t dw, uint32_t dh);

// Each entry point tries the fast paths first. Fallback: triangle filter.
RgbaPicture resize_rgba(const RgbaPicture& src, uint32_t dw, uint32_t dh);
std::vector<uint8_t> resize_rgba_bytes(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw,
                                       uint32_t dh);
std::vector<uint8_t> resize_luma(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);
// Fallback: resize_bilinear. resize_rgb is resize_channels with three channels.
std::vector<uint8_t> resize_channels(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels,
                                     uint32_t dw, uint32_t dh);
std::vector<uint8_t> resize_rgb(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);
// The same into `out`, whose buffer is reused from call to call (it must not be the
// source); the same bytes and the same errors.
void resize_rgba_bytes_into(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                            std::vector<uint8_t>& out);
void resize_channels_into(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw,
                          uint32_t dh, std::vector<uint8_t>& out);
// resize_channels_into with every byte of the result then replaced by map[byte]; a
// whole-number enlargement maps each row as soon as it is made.
void resize_channels_into(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels, uint32_t dw,
                          uint32_t dh, const std::array<uint8_t, 256>& map, std::vector<uint8_t>& out);
// Fixed-point bilinear with 8-bit fractions on both axes and one truncation at the end.
std::vector<uint8_t> resize_bilinear(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels,
                                     uint32_t dw, uint32_t dh);

}  // namespace quorrel
