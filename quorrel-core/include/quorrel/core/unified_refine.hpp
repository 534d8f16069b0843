#pragma once
// Turns the unified network's logits into a clean, steady 0..255 mask at the network's
// size: thresholds with memory, main-blob selection, speck and hole removal, edge
// smoothing and blending with the previous frame. Plain computations on W×H buffers
// (row-major); the state between frames belongs to the caller.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorrel {

// Picture motion against the previous frame.
struct MotionStats {
  std::vector<uint32_t> sums;  // per pixel: sum of absolute gray differences over its 7×7 window
  uint32_t low = 0;            // below this a pixel counts as still (noise level)
  uint32_t high = 0;           // from this on a pixel counts as strongly moving
};

struct RefinedMask {
  std::vector<uint8_t> alpha;   // smoothed mask 0..255
  std::vector<uint8_t> binary;  // cleaned 0/1 mask before smoothing
};

// Logits (plane 0 person; plane 1 person with held objects, read only with_objects) to an
// alpha mask of width×height. `prev_binary` is the cleaned mask of the previous frame and
// is replaced by this frame's. `objects` is the held-objects byte mask at the same size.
// Missing logits count as probability 0.
std::vector<uint8_t> unified_postprocess(std::vector<uint8_t>& prev_binary, uint32_t width, uint32_t height,
                                         std::span<const float> logits, bool with_objects, std::size_t n,
                                         bool other_people, const std::optional<MotionStats>& motion,
                                         std::optional<std::span<const uint8_t>> objects);

// Probability map to the cleaned binary mask and its smoothed alpha. `person` (objects
// mode) keeps thin parts only where the person channel itself is confident.
RefinedMask refine_mask(std::span<const float> probs, std::span<const uint8_t> prev_binary,
                        const std::optional<MotionStats>& motion, uint32_t width, uint32_t height, bool other_people,
                        std::optional<std::span<const float>> person = std::nullopt);

// Blends this frame's mask with the previous one: fast where picture or mask move, slow
// where both are still. Without usable history it returns a copy of `cur`.
std::vector<uint8_t> temporal_blend(std::span<const uint8_t> cur, std::span<const uint8_t> prev,
                                    const std::optional<MotionStats>& motion, uint32_t width, uint32_t height);

// Nothing when the two gray images differ in length or are empty.
std::optional<MotionStats> motion_stats(std::span<const uint8_t> gray, std::span<const uint8_t> prev, uint32_t width,
                                        uint32_t height);

// True when at least 85 % of the bytes exceed 128 (and for an empty mask).
bool coverage_too_high(std::span<const uint8_t> alpha);

// Gray image of the normalised R, G, B input planes (n values each).
std::vector<uint8_t> tensor_to_gray(std::span<const float> r, std::span<const float> g, std::span<const float> b);

// (2r+1)² box sums with the border pixels repeated outside the picture; values beyond the
// map's length count as 0.
std::vector<uint32_t> box_sum(std::span<const uint32_t> map, uint32_t width, uint32_t height, uint32_t radius);

// 1 where any non-zero byte lies in the (2r+1)² window (pixels outside are ignored).
std::vector<uint8_t> dilate_mask(std::span<const uint8_t> mask, uint32_t width, uint32_t height, uint32_t radius);

// Erosion then dilation with the (2r+1)² window; the picture's border does not erode.
std::vector<uint8_t> open_mask(std::span<const uint8_t> mask, uint32_t width, uint32_t height, uint32_t radius);

// 4-connected components of the non-zero pixels, labelled 1, 2, … in row-major order of
// their first pixel (0 = unset). `sizes[label]` is the pixel count (sizes[0] unused).
struct Components {
  std::vector<uint32_t> labels;
  std::vector<uint64_t> sizes;
};
Components connected_components(std::span<const uint8_t> mask, uint32_t width, uint32_t height);

}  // namespace quorrel
