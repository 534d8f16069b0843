#pragma once
// The held-object detector: a one-channel network at a small fixed size whose per-pixel
// probabilities are smoothed over time (quick to rise, slower to fall) and scaled to a
// byte mask at frame size.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "quorrel/core/frame.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/core/session.hpp"

namespace quorrel {

// The network's logits (width·height values) to the smoothed mask at frame size.
// `prev_probs` holds the smoothed probabilities of the previous run; when it does not
// have width·height values the probabilities are taken as they are. It is updated.
std::vector<uint8_t> object_mask_from_logits(std::span<const float> logits, std::vector<float>& prev_probs,
                                             uint32_t width, uint32_t height, uint32_t frame_width,
                                             uint32_t frame_height);

class ObjectModel {
 public:
  // The input size when the model file leaves it open.
  static constexpr int64_t kDefaultWidth = 384;
  static constexpr int64_t kDefaultHeight = 224;

  static Result<ObjectModel> create(const std::filesystem::path& model_file);

  // A mask of frame.width × frame.height bytes.
  Result<std::vector<uint8_t>> run(const Frame& frame);

  int64_t input_width() const { return input_width_; }
  int64_t input_height() const { return input_height_; }

  // The smoothed probabilities of the last run, at the network's size. The owner empties
  // it to make the next run start without history.
  std::vector<float> prev_probs;

 private:
  ObjectModel(Session session, int64_t width, int64_t height)
      : session_(std::move(session)), input_width_(width), input_height_(height) {}

  Session session_;
  int64_t input_width_;
  int64_t input_height_;
};

}  // namespace quorrel
