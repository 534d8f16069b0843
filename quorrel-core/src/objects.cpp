/*
 * Turns an RGBA frame into a per-pixel object mask. ObjectModel::create loads a session and takes
 * the input size from the first input's shape, or keeps the defaults. run resizes and normalizes
 * the frame to that size, runs the session for "logits" and passes them to
 * object_mask_from_logits. That function smooths the probabilities against prev_probs, the state
 * kept from call to call, and enlarges the byte mask to the frame's size.
 */
#include "quorrel/core/objects.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "byte_cast.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/unified.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace quorrel {

namespace {

// A declared side beyond this is no camera-sized network; such a file is treated like one
// that leaves the size open.
constexpr int64_t kMaxInputSide = 16384;

// Objects appear at once but fade out over a few frames, so that a briefly missed
// detection does not flicker.
constexpr float kRise = 0.8f;
// With kFall a pixel at 0.8 whose new probability is 0 shows 0.4, then 0.2, then 0.1.
constexpr float kFall = 0.5f;

}  // namespace

std::vector<uint8_t> object_mask_from_logits(std::span<const float> logits, std::vector<float>& prev_probs,
                                             uint32_t width, uint32_t height, uint32_t frame_width,
                                             uint32_t frame_height) {
  const std::size_t n = std::size_t{width} * height;
  // Smoothing needs last call's values for the same grid; on the first call or after a size change
  // the raw probabilities are used.
  const bool smooth = prev_probs.size() == n;
  if (!smooth) prev_probs.assign(n, 0.0f);
  std::vector<uint8_t> bytes(n);
  constexpr std::size_t kChunk = 4096;
  // With n = 10000 this makes three tasks, the last covering 1808 pixels.
  pool::parallel_for((n + kChunk - 1) / kChunk, [&](std::size_t chunk) {
    const std::size_t end = std::min(n, (chunk + 1) * kChunk);
    for (std::size_t i = chunk * kChunk; i < end; ++i) {
      // Pixels past the end of a shorter logits span count as probability 0.
      const float p = i < logits.size() ? logistic(logits[i]) : 0.0f;
      float q = p;
      if (smooth) {
        q = prev_probs[i];
        if (std::isnan(q)) {
          q = p;  // a NaN of an earlier run must not stick to the pixel for good
        } else if (p > q) {
          // A pixel at 0.2 whose new probability is 1 rises to 0.84.
          q = q + (p - q) * kRise;
        } else {
          q = q + (p - q) * kFall;
        }
      }
      prev_probs[i] = q;
      bytes[i] = unit_to_byte(q);
    }
  });
  return resize_channels(bytes, width, height, 1, frame_width, frame_height);
}

Result<ObjectModel> ObjectModel::create(const std::filesystem::path& model_file) {
  auto options = new_session_builder();
  if (!options) return fail(options.error());
  auto session = Session::load(std::move(*options), model_file);
  if (!session) return fail(session.error());

  int64_t width = kDefaultWidth;
  int64_t height = kDefaultHeight;
  if (!session->inputs().empty()) {
    const TensorDescription& first = session->inputs().front();
    auto usable = [](int64_t d) { return d >= 1 && d <= kMaxInputSide; };
    // Dimensions 2 and 3 are read as height and width; a dimension below 1, such as an open one,
    // or above kMaxInputSide keeps both defaults.
    if (first.is_tensor && first.shape.size() == 4 && usable(first.shape[2]) && usable(first.shape[3])) {
      height = first.shape[2];
      width = first.shape[3];
    }
  }
  return ObjectModel(std::move(*session), width, height);
}

Result<std::vector<uint8_t>> ObjectModel::run(const Frame& frame) {
  if (frame.width == 0 || frame.height == 0) return fail("frame dimensions must be nonzero");
  if (frame.rgba.size() != frame.pixel_count() * 4) return fail("frame buffer size mismatch");

  const auto w = static_cast<uint32_t>(input_width_);
  const auto h = static_cast<uint32_t>(input_height_);
  const std::vector<float> planes = resize_normalize(frame.rgba, frame.width, frame.height, w, h);
  const std::array<InputTensor, 1> inputs{InputTensor::f32("image", planes, {1, 3, input_height_, input_width_})};
  static const std::array<std::string, 1> kOutputs{"logits"};
  auto outputs = session_.run(inputs, kOutputs);
  if (!outputs) return fail(outputs.error());
  auto logits = outputs->f32("logits");
  if (!logits) return fail(logits.error());
  // Checked before smoothing, so prev_probs keeps one value per model pixel.
  if (logits->values.size() != std::size_t{w} * h) return fail("unexpected object model output");
  return object_mask_from_logits(logits->values, prev_probs, w, h, frame.width, frame.height);
}

}  // namespace quorrel
