/*
 * Turns an RGBA frame into a one-byte-per-pixel alpha mask of the subject with a network that has
 * a fixed input size. process checks the frame and returns all zeros for a dark frame. Otherwise
 * it resizes and normalizes the frame into planar floats, runs the session, and measures motion
 * against the last frame's gray image. It can fold in an object mask, refines and temporally
 * blends the result, then scales it back to the frame's size. prev_binary_, prev_alpha_ and
 * prev_gray_ carry state between calls, so frames must arrive in order; clear_history restarts the
 * sequence.
 */
#include "quorrel/core/unified.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "quorrel/core/scale.hpp"
#include "quorrel/core/unified_refine.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace quorrel {

namespace {

// Bytes are scaled to 0..1, then shifted and divided by these per channel; tensor_to_gray reverses
// the same constants.
constexpr std::array<float, 3> kMean{0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kStd{0.229f, 0.224f, 0.225f};

// Larger inputs than this are no camera-sized network and would only exhaust memory.
constexpr int64_t kMaxInputSide = 16384;

// Compared with the mean sampled luma on the 0..255 scale.
constexpr uint32_t kBlackLuma = 12;

Result<void> check_frame(const Frame& frame) {
  if (frame.width == 0 || frame.height == 0) return fail("frame dimensions must be nonzero");
  if (frame.rgba.size() != frame.pixel_count() * 4) return fail("frame buffer size mismatch");
  return {};
}

}  // namespace

void resize_normalize_row(std::span<const uint8_t> rgba, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
                          uint32_t dst_h, uint32_t y, std::span<float> r_row, std::span<float> g_row,
                          std::span<float> b_row) {
  const uint64_t sw = src_w;
  const uint64_t sh = src_h;
  // Each output row averages source rows [y0, row_end), using a floor start and a ceiling end. For
  // sh=720 and dst_h=256, row 0 covers 0..2 and row 1 covers 2..5, so neighbouring windows can
  // share a row. The clamp keeps at least one row when upscaling.
  const uint64_t y0 = uint64_t{y} * sh / dst_h;
  const uint64_t row_end = std::clamp(((uint64_t{y} + 1) * sh + dst_h - 1) / dst_h, y0 + 1, sh);
  for (uint32_t x = 0; x < dst_w; ++x) {
    const uint64_t x0 = uint64_t{x} * sw / dst_w;
    const uint64_t col_end = std::clamp(((uint64_t{x} + 1) * sw + dst_w - 1) / dst_w, x0 + 1, sw);
    uint32_t sum_r = 0, sum_g = 0, sum_b = 0;
    for (uint64_t sy = y0; sy < row_end; ++sy) {
      const uint8_t* p = rgba.data() + (sy * sw + x0) * 4;
      for (uint64_t sx = x0; sx < col_end; ++sx, p += 4) {
        sum_r += p[0];
        sum_g += p[1];
        sum_b += p[2];
      }
    }
    // Dividing by the window's pixel count times 255 yields the channel mean in 0..1.
    const auto scale = static_cast<float>((row_end - y0) * (col_end - x0) * 255);
    r_row[x] = (static_cast<float>(sum_r) / scale - kMean[0]) / kStd[0];
    g_row[x] = (static_cast<float>(sum_g) / scale - kMean[1]) / kStd[1];
    b_row[x] = (static_cast<float>(sum_b) / scale - kMean[2]) / kStd[2];
  }
}

std::vector<float> resize_normalize(std::span<const uint8_t> rgba, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
                                    uint32_t dst_h) {
  const std::size_t n = std::size_t{dst_w} * dst_h;
  std::vector<float> planes(3 * n, 0.0f);
  // On unusable input the planes stay at 0, which is the mean colour after normalization.
  if (n == 0 || src_w == 0 || src_h == 0 || rgba.size() < std::size_t{src_w} * src_h * 4) return planes;
  std::span<float> all(planes);
  // Each row writes only its own slices of the R, G and B planes, so rows run in parallel without
  // locking.
  pool::parallel_for(dst_h, [&](std::size_t y) {
    const std::size_t at = y * dst_w;
    resize_normalize_row(rgba, src_w, src_h, dst_w, dst_h, static_cast<uint32_t>(y), all.subspan(at, dst_w),
                         all.subspan(n + at, dst_w), all.subspan(2 * n + at, dst_w));
  });
  return planes;
}

bool is_black_frame(std::span<const uint8_t> rgba) {
  const std::size_t pixels = rgba.size() / 4;
  uint64_t sum = 0;
  uint64_t samples = 0;
  // Samples every 16th pixel with luma approximated as (2R+5G+B)/8. Example: 100 samples are black
  // when their sum is below 1200.
  for (std::size_t i = 0; i < pixels; i += 16) {
    const uint8_t* p = rgba.data() + i * 4;
    sum += (2u * p[0] + 5u * p[1] + p[2]) >> 3;
    ++samples;
  }
  return samples > 0 && sum < kBlackLuma * samples;
}

Result<UnifiedModel> UnifiedModel::create(const std::filesystem::path& model_file) {
  auto options = new_session_builder();
  if (!options) return fail(options.error());
  auto session = Session::load(std::move(*options), model_file);
  if (!session) return fail(session.error());

  const TensorDescription* image = session->input("image");
  // Falls back to the first input when none is named "image".
  if (image == nullptr && !session->inputs().empty()) image = &session->inputs().front();
  auto fixed_side = [](int64_t d) { return d > 0 && d <= kMaxInputSide; };
  // Dynamic (≤0) or oversized height and width are rejected, so later code can rely on a concrete
  // size.
  if (image == nullptr || !image->is_tensor || image->shape.size() != 4 || !fixed_side(image->shape[2]) ||
      !fixed_side(image->shape[3])) {
    return fail("unified model needs fixed NCHW image input");
  }
  const int64_t height = image->shape[2];
  const int64_t width = image->shape[3];
  return UnifiedModel(std::move(*session), width, height);
}

void UnifiedModel::clear_history() {
  prev_binary_.clear();
  prev_alpha_.clear();
  prev_gray_.clear();
}

Result<std::vector<uint8_t>> UnifiedModel::process(const Frame& frame, bool with_objects, bool other_people) {
  return process(frame, with_objects, other_people, ObjectsSource{});
}

Result<std::vector<uint8_t>> UnifiedModel::process(const Frame& frame, bool with_objects, bool other_people,
                                                   const ObjectsSource& objects_source) {
  if (auto ok = check_frame(frame); !ok) return fail(ok.error());
  const std::size_t frame_pixels = frame.pixel_count();

  // A covered lens or the warm-up frame: nothing to cut out, and nothing worth remembering.
  if (is_black_frame(frame.rgba)) {
    // With prev_gray_ emptied, motion_stats yields nullopt on the next frame, since the sizes
    // differ.
    clear_history();
    return std::vector<uint8_t>(frame_pixels, 0);
  }

  const auto w = static_cast<uint32_t>(input_width_);
  const auto h = static_cast<uint32_t>(input_height_);
  const std::size_t n = std::size_t{w} * h;
  const std::vector<float> planes = resize_normalize(frame.rgba, frame.width, frame.height, w, h);
  const std::span<const float> all(planes);
  std::vector<uint8_t> gray = tensor_to_gray(all.first(n), all.subspan(n, n), all.subspan(2 * n, n));

  // The "prev" input is always fed zeros.
  const std::vector<float> prev_input(n, 0.0f);
  const std::array<InputTensor, 2> inputs{
      InputTensor::f32("image", planes, {1, 3, input_height_, input_width_}),
      InputTensor::f32("prev", prev_input, {1, 1, input_height_, input_width_}),
  };
  static const std::array<std::string, 1> kOutputs{"alpha"};
  auto outputs = session_.run(inputs, kOutputs);
  if (!outputs) return fail(outputs.error());
  auto alpha = outputs->f32("alpha");
  if (!alpha) return fail(alpha.error());
  // Two planes: plane 0 is the person, and the plane at offset n also covers objects when
  // with_objects is set.
  if (alpha->values.size() != 2 * n) return fail("unexpected unified model output");
  const std::vector<float> logits(alpha->values.begin(), alpha->values.end());

  const std::optional<MotionStats> motion = motion_stats(gray, prev_gray_, w, h);

  // Asked for only now, so that the object model works while the network above runs.
  std::optional<std::vector<uint8_t>> objects;
  if (with_objects && objects_source) {
    std::optional<std::vector<uint8_t>> full = objects_source();
    // An object mask is used only if it holds exactly one byte per frame pixel; it is then shrunk
    // to the network's size.
    if (full && full->size() == frame_pixels) objects = resize_channels(*full, frame.width, frame.height, 1, w, h);
  }

  std::optional<std::span<const uint8_t>> objects_view;
  if (objects) objects_view = std::span<const uint8_t>(*objects);
  // Writes this frame's binary mask into prev_binary_ for the next call's thresholds.
  const std::vector<uint8_t> refined =
      unified_postprocess(prev_binary_, w, h, logits, with_objects, n, other_people, motion, objects_view);

  // A mask over nearly everything is the network failing (a face filling the picture, a
  // blank wall), not a subject; start over rather than blend it in.
  if (coverage_too_high(refined)) {
    clear_history();
    return std::vector<uint8_t>(frame_pixels, 0);
  }

  std::vector<uint8_t> blended = temporal_blend(refined, prev_alpha_, motion, w, h);
  // History is kept at the network's resolution, before upscaling, which matches what
  // temporal_blend compares next time.
  prev_alpha_ = blended;
  prev_gray_ = std::move(gray);
  return resize_channels(blended, w, h, 1, frame.width, frame.height);
}

}  // namespace quorrel
