#pragma once
// Refinement of the classic engine's full-size alpha: the person mask confines and rescues
// it, faint alpha on long-still pixels is dropped, a smoothstep sharpens it and a temporal
// blend steadies it where the picture does not move. Three grids take part: the full grid
// w × h of the alpha, the small grid n × c of the analysed frame (w = k·n, h = k·c) and the
// half grid V × W = n/2 × c/2 on which morphology and motion run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quorrel/core/mask_tools.hpp"

namespace quorrel {

struct Matte {
  // Frames in a row without motion, one counter per small-grid pixel, saturating at 255.
  std::vector<uint8_t> still;
  // Refined alpha of the previous frame before rounding, one per full-grid pixel.
  std::optional<std::vector<float>> history;
  // Luma of the previous frame on the half grid.
  std::optional<std::vector<uint8_t>> prev_luma;
  // Made along the way by the last refine() for the clean plate's learning, on the half
  // grid: the person mask's 2 × 2 maximum (empty without a person mask) and the refined
  // alpha's mean over each 2k × 2k block.
  std::vector<uint8_t> person_half;
  std::vector<uint8_t> alpha_half;

  void reset();

  // Refines `alpha` (w × h) in place. `person` (optional) and `luma` are n × c. A caller
  // that has the alpha's maximum over each 2k × 2k block already (CleanPlate::apply leaves
  // it) passes it as `alpha_max_half`. `half_rows_done` (optional) is called, from any
  // thread, for each finished range of half-grid rows [begin, end) once their rows of
  // alpha_half are made, so that work on them can follow right away. Throws std::invalid_argument when n or c is odd or
  // below 2, when w × h is not the same whole multiple k ≥ 1 of n × c, or when a buffer is
  // shorter than its size.
  void refine(std::span<uint8_t> alpha, uint32_t w, uint32_t h, std::optional<std::span<const uint8_t>> person,
              std::span<const uint8_t> luma, uint32_t n, uint32_t c,
              std::optional<std::span<const uint8_t>> alpha_max_half = std::nullopt,
              const std::function<void(std::size_t, std::size_t)>& half_rows_done = {});
};

// The smoothstep that sharpens alpha: 0 up to 64, 255 from 229.
float matte_contrast(uint8_t alpha);

// Blend of the new value v with last frame's q at a pixel of motion r.
float matte_temporal_blend(float v, float q, uint8_t r);

}  // namespace quorrel
