#pragma once
// The six-class person and head segmentation of the classic engine. The network sees a
// fixed 256×256 view of the region of interest (the previous matte's box, grown by a
// margin); its class scores become a person and a head mask at frame size, and the person
// mask is steadied by the median of the last three raw masks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "quorrel/core/frame.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/core/session.hpp"

namespace quorrel {

// Both at the frame's size, one byte a pixel; 0 outside the grown region of interest
// (for `person`, unless an earlier region reached there: the median looks at raw masks).
struct SegmentationMasks {
  std::vector<uint8_t> person;  // person probability 0..255, after the temporal median
  std::vector<uint8_t> head;    // head probability 0..255, as computed
};

// The frame region (inclusive) the network looks at: `box` grown by a fifth of its size
// plus 8 pixels on each side and clamped to the frame; the whole frame without a box, or
// for a box that is inverted or lies wholly outside the frame.
struct SegmentationRegion {
  uint32_t x0 = 0;
  uint32_t y0 = 0;
  uint32_t x1 = 0;
  uint32_t y1 = 0;
  friend bool operator==(const SegmentationRegion&, const SegmentationRegion&) = default;
};
SegmentationRegion segmentation_region(const std::optional<BoundingBox>& box, uint32_t frame_width,
                                       uint32_t frame_height);

// The network input of a region: 256×256 pixels of R, G, B (interleaved, 0..1), each the
// average over its source box. Rows on the worker pool. `rgba` holds frame_width ×
// frame_height pixels.
std::vector<float> segmentation_input(std::span<const uint8_t> rgba, uint32_t frame_width,
                                      const SegmentationRegion& region);

// Class scores (six per pixel of the 256×256 view, at least 256·256·6 values) to the raw
// person and head masks at frame size: nearest neighbour at pixel centres inside the
// region, 0 outside. Rows on the worker pool.
SegmentationMasks segmentation_masks(std::span<const float> scores, uint32_t frame_width, uint32_t frame_height,
                                     const SegmentationRegion& region);

class SegmentationModel {
 public:
  static constexpr uint32_t kInputSide = 256;
  static constexpr std::size_t kClasses = 6;

  static Result<SegmentationModel> create(const std::filesystem::path& model_file);

  // `box` is in the frame's pixel coordinates.
  Result<SegmentationMasks> run(const Frame& frame, const std::optional<BoundingBox>& box);
  Result<std::vector<uint8_t>> person_mask(const Frame& frame, const std::optional<BoundingBox>& box);
  // Forgets the previous person masks.
  void reset();

  const std::optional<std::vector<uint8_t>>& last_person() const { return last_person_; }
  const std::optional<std::vector<uint8_t>>& older_person() const { return older_person_; }

 private:
  explicit SegmentationModel(Session session) : session_(std::move(session)) {}

  Session session_;
  std::optional<std::vector<uint8_t>> last_person_;
  std::optional<std::vector<uint8_t>> older_person_;
};

}  // namespace quorrel
