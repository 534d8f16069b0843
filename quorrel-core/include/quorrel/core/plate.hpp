#pragma once
// Clean plate: a learned picture of the empty room, kept on the half grid (a quarter of
// the small frame's pixels). It weakens the alpha where the camera sees exactly the learned
// background, raises it to the person mask where the camera clearly sees something else,
// and forgets itself when most of its confident background stops matching (the camera was
// moved, the light changed).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorrel {

struct CleanPlate {
  std::vector<float> plate;           // red, green, blue per entry, 0..255 scale
  std::vector<float> weight;          // confidence of the learned colour, 0..1
  std::vector<float> current_colour;  // this frame's 2 × 2 average, red, green, blue per entry
  std::vector<float> diff_avg;        // running colour difference to the plate; negative: none yet
  std::vector<uint8_t> person_low;    // frames in a row with the person mask at most 159
  std::vector<uint8_t> match_mask;    // 0..255: how closely the frame matches the plate
  std::vector<uint8_t> differ_mask;   // 0 or 255: the frame clearly differs from the plate
  std::vector<uint8_t> alpha_max;     // the last apply()'s alpha: maximum over each half-grid block
  uint32_t half_width = 0;
  uint32_t half_height = 0;
  uint32_t width = 0;                 // the small frame's width
  uint32_t reset_streak = 0;          // frames in a row on which most confident background differed

  // A plate for a small frame of n × c; throws std::invalid_argument unless both are even
  // and at least 2.
  CleanPlate(uint32_t n, uint32_t c);

  // Reads the small frame (n × c RGBA) and updates the current colours, the difference
  // average and both masks.
  void load_frame(std::span<const uint8_t> rgba);

  // Weakens (or, with a person mask, restores) the full-grid alpha, w wide, in place, and
  // leaves its maximum over each block of (w ÷ half_width)² pixels in alpha_max.
  void apply(std::span<uint8_t> alpha, uint32_t w, std::optional<std::span<const uint8_t>> person, bool strong);

  // Learns from the pixels that the alpha (and the person mask) mark as background.
  void learn(std::span<const uint8_t> alpha, uint32_t w, uint32_t h, std::optional<std::span<const uint8_t>> person);

  // learn() from the masks already on the half grid: the alpha's mean over each block of
  // (w ÷ half_width)² pixels and the person mask's 2 × 2 maximum (Matte::refine makes both
  // along the way). Throws std::invalid_argument when either is shorter than the half grid.
  void learn_pooled(std::span<const uint8_t> alpha_half, std::optional<std::span<const uint8_t>> person_half);

  // learn_pooled() in parts, for callers that fold it into a pass of their own: the
  // entries of half-grid rows [row_begin, row_end), from any thread for disjoint rows,
  // answering their counts; then finish_learning() once with the counts of all rows.
  struct LearnCounts {
    uint32_t confident = 0;  // background entries learned with confidence
    uint32_t changed = 0;    // of those, the ones that clearly differ
  };
  LearnCounts learn_rows(std::span<const uint8_t> alpha_half, std::optional<std::span<const uint8_t>> person_half,
                         std::size_t row_begin, std::size_t row_end);
  void finish_learning(LearnCounts counts);

  // Sizes that break the contract throw std::invalid_argument from every operation.
};

}  // namespace quorrel
