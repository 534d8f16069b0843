#pragma once
// Filters over one-byte masks shared by matte refinement, the clean plate, the compositor
// and the unified model. The mean uses running sums and the minimum and maximum a block
// scheme along columns, whose cost does not depend on the radius; the minimum and maximum
// along rows double their window (about log2(2r + 1) vector passes), which beats a
// monotonic queue at every radius in use. Rows or columns run on the worker pool for
// pictures large enough to pay for it, else on the calling thread; results never depend on
// the number of workers.
//
// Sizes are checked: a width or height of 0, or fewer than width × height bytes, throws
// std::invalid_argument instead of reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorrel {

// Inclusive pixel coordinates.
struct BoundingBox {
  uint32_t x0 = 0;
  uint32_t y0 = 0;
  uint32_t x1 = 0;
  uint32_t y1 = 0;

  friend bool operator==(const BoundingBox&, const BoundingBox&) = default;
};

// The smallest box holding every pixel whose value is at least `threshold`; nothing when
// no pixel qualifies.
std::optional<BoundingBox> bounding_box(std::span<const uint8_t> mask, uint32_t width, uint32_t height,
                                        uint8_t threshold);

// Mean over the (2r + 1) × (2r + 1) square with replicated edges, as a row pass and then a
// column pass that each truncate (so the result can sit slightly below the exact mean).
std::vector<uint8_t> box_blur(std::span<const uint8_t> src, uint32_t width, uint32_t height, uint32_t radius);

// Maximum (dilation) or minimum (erosion) over the (2r + 1) × (2r + 1) square, clipped at
// the borders.
std::vector<uint8_t> morph_filter(std::span<const uint8_t> src, uint32_t width, uint32_t height, uint32_t radius,
                                  bool maximum);

// (width ÷ f) × (height ÷ f) blocks, rounded down (partial blocks at the right and bottom
// are dropped): each block's maximum, or its sum ÷ (f × f) truncated. f must be at least 1.
std::vector<uint8_t> pool_downscale(std::span<const uint8_t> src, uint32_t width, uint32_t height, uint32_t factor,
                                    bool maximum);

// pool_downscale into out, (width ÷ f) × (height ÷ f) bytes, which the caller provides
// (and may keep between calls); src must hold width × height bytes.
void pool_downscale_into(const uint8_t* src, uint32_t width, uint32_t height, uint32_t factor, bool maximum,
                         uint8_t* out);

// Output rows [oy_begin, oy_end) of pool_downscale of a picture w wide into out (a whole
// result of ow bytes a row), on the calling thread: for callers that fold it into a pass of
// their own.
void pool_downscale_rows(const uint8_t* src, std::size_t w, std::size_t f, std::size_t ow, bool maximum,
                         std::size_t oy_begin, std::size_t oy_end, uint8_t* out);

// Output j is the maximum or minimum of line[max(0, j − r) ..= min(N − 1, j + r)].
std::vector<uint8_t> sliding_min_max(std::span<const uint8_t> line, uint32_t radius, bool maximum);

}  // namespace quorrel
