#pragma once
// The unified engine: one network that gives the person and the person with held objects
// at once, with its input preparation, the black-frame and coverage rules, the refinement
// and temporal smoothing of unified_refine, and the scaling back to frame size.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quorrel/core/frame.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/core/session.hpp"

namespace quorrel {

// One output row `y` of the three normalised input planes (R, G, B; ImageNet mean and
// deviation) of a dst_w×dst_h network input, each source box averaged: the box rule
// averages when the input is smaller than the frame and repeats pixels when larger.
// Each row span holds dst_w values.
void resize_normalize_row(std::span<const uint8_t> rgba, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
                          uint32_t dst_h, uint32_t y, std::span<float> r_row, std::span<float> g_row,
                          std::span<float> b_row);

// The three planes (R, then G, then B; dst_w·dst_h values each), rows on the worker pool.
// The frame must hold src_w·src_h·4 bytes.
std::vector<float> resize_normalize(std::span<const uint8_t> rgba, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
                                    uint32_t dst_h);

// Mean luma of every 16th pixel below 12. An empty buffer is not black.
bool is_black_frame(std::span<const uint8_t> rgba);

class UnifiedModel {
 public:
  // Source of the held-objects mask at frame size; nothing when there is none for this frame.
  using ObjectsSource = std::function<std::optional<std::vector<uint8_t>>()>;

  static Result<UnifiedModel> create(const std::filesystem::path& model_file);

  // The subject mask at the frame's size. `objects_source` is called at most once, only
  // with_objects, and only after the network has run.
  Result<std::vector<uint8_t>> process(const Frame& frame, bool with_objects, bool other_people,
                                       const ObjectsSource& objects_source);
  // Without held objects from outside (the warm-up call).
  Result<std::vector<uint8_t>> process(const Frame& frame, bool with_objects, bool other_people);

  int64_t input_width() const { return input_width_; }
  int64_t input_height() const { return input_height_; }
  const std::vector<uint8_t>& prev_binary() const { return prev_binary_; }
  const std::vector<uint8_t>& prev_alpha() const { return prev_alpha_; }
  const std::vector<uint8_t>& prev_gray() const { return prev_gray_; }

 private:
  UnifiedModel(Session session, int64_t width, int64_t height)
      : session_(std::move(session)), input_width_(width), input_height_(height) {}
  void clear_history();

  Session session_;
  std::vector<uint8_t> prev_binary_;
  std::vector<uint8_t> prev_alpha_;
  std::vector<uint8_t> prev_gray_;
  int64_t input_width_;
  int64_t input_height_;
};

}  // namespace quorrel
