#pragma once
// Reading the next camera frame as RGBA, full size or already downscaled when an exact
// ratio allows it.
#include <cstdint>
#include <span>
#include <vector>

#include "quorrel/core/frame.hpp"
#include "quorrel/capture/camera_error.hpp"
#include "quorrel/capture/camera_open.hpp"

namespace quorrel {

struct ReadOptions {
  bool scale = false;   // false: the camera's size
  uint32_t width = 0;   // wanted size when scale is set
  uint32_t height = 0;
};

// Blocks until the camera delivers a sample. A scaled read may still give the camera's size
// (no exact-ratio path for that pair of sizes, or padded rows); callers check the frame.
CameraResult<Frame> read_frame(CameraCapture& capture, const ReadOptions& options);
CameraResult<Frame> read_frame_full(CameraCapture& capture);
CameraResult<Frame> read_frame_scaled(CameraCapture& capture, uint32_t width, uint32_t height);

// Full-size conversion of `height` rows of `stride` bytes (blue, green, red, unused) into
// packed RGBA with alpha 255, rows on the worker pool.
std::vector<uint8_t> copy_frame_rgba(std::span<const uint8_t> bytes, uint32_t width, uint32_t height, std::size_t stride);
void bgrx_row_to_rgba(const uint8_t* src, uint8_t* dst, uint32_t width);
// `height` such rows of `stride` bytes into packed rows at `dst`, in bands on the worker pool.
void bgrx_rows_to_rgba(const uint8_t* src, std::size_t stride, uint8_t* dst, uint32_t width, uint32_t height);

}  // namespace quorrel
