/*
 * Turns an RGBA frame into the segmentation model's 256×256 RGB input, and turns the model's
 * per-pixel class scores back into full-frame person and head byte masks. segmentation_region
 * widens an optional bounding box into a crop, and segmentation_input averages that crop down to
 * 256×256 floats. SegmentationModel::run feeds this input to the session and gives the scores to
 * segmentation_masks, which writes only inside the crop. run also keeps the raw person masks of
 * its two previous calls and replaces each person mask with their per-pixel median; reset clears
 * that history.
 */
#include "quorrel/core/segmentation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "byte_cast.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace quorrel {

namespace {

constexpr uint32_t kSide = SegmentationModel::kInputSide;
constexpr std::size_t kPixels = std::size_t{kSide} * kSide;
constexpr std::size_t kClasses = SegmentationModel::kClasses;
constexpr std::size_t kMedianChunk = 4096;

// Source span [begin, end) of output index i when `size` source pixels from `origin` are
// squeezed (or stretched) into 256.
struct Span {
  uint64_t begin;
  uint64_t end;
};
// Example: origin 0, size 512, i = 3 gives begin 6 and end ceil(4·512/256) = 8, so two source
// pixels. With size 100, both i = 0 and i = 1 give [0, 1), so a small crop repeats pixels, and
// each span is at least one pixel wide.
Span source_span(uint64_t origin, uint64_t size, uint64_t i) {
  const uint64_t begin = origin + i * size / kSide;
  const uint64_t end = std::max(origin + ((i + 1) * size + kSide - 1) / kSide, begin + 1);
  return {begin, end};
}

// Example: a = 5, b = 9, c = 7 gives max(min(5,9), min(9,7)) = max(5, 7) = 7, the middle value.
uint8_t median3(uint8_t a, uint8_t b, uint8_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

SegmentationRegion segmentation_region(const std::optional<BoundingBox>& box, uint32_t frame_width,
                                       uint32_t frame_height) {
  if (frame_width == 0 || frame_height == 0) return {};
  const SegmentationRegion whole{0, 0, frame_width - 1, frame_height - 1};
  if (!box || box->x1 < box->x0 || box->y1 < box->y0) return whole;
  // The margin on each side is a fifth of the box extent plus 8 pixels. For example, a box 100
  // wide gets 28 pixels on each side before clamping to the frame.
  const uint64_t mx = (box->x1 - box->x0) / 5 + 8;
  const uint64_t my = (box->y1 - box->y0) / 5 + 8;
  const uint64_t x0 = box->x0 > mx ? box->x0 - mx : 0;
  const uint64_t y0 = box->y0 > my ? box->y0 - my : 0;
  const uint64_t x1 = std::min<uint64_t>(frame_width - 1, box->x1 + mx);
  const uint64_t y1 = std::min<uint64_t>(frame_height - 1, box->y1 + my);
  // A box wholly outside the frame leaves nothing to look at; the whole frame is the
  // best region left.
  if (x0 > x1 || y0 > y1) return whole;
  // The casts cannot lose bits, because x1 and y1 were clamped to frame_width − 1 and frame_height
  // − 1.
  return {static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1),
          static_cast<uint32_t>(y1)};
}

std::vector<float> segmentation_input(std::span<const uint8_t> rgba, uint32_t frame_width,
                                      const SegmentationRegion& region) {
  // The layout is interleaved RGB in row-major order, matching the {1, 256, 256, 3} shape that run
  // declares for it.
  std::vector<float> input(kPixels * 3, 0.0f);
  const uint64_t cw = uint64_t{region.x1} - region.x0 + 1;
  const uint64_t ch = uint64_t{region.y1} - region.y0 + 1;
  std::array<Span, kSide> columns;
  for (uint32_t c = 0; c < kSide; ++c) columns[c] = source_span(region.x0, cw, c);
  const uint64_t fw = frame_width;
  pool::parallel_for(kSide, [&](std::size_t r) {
    const Span rows = source_span(region.y0, ch, r);
    float* out = input.data() + r * kSide * 3;
    for (uint32_t c = 0; c < kSide; ++c) {
      const Span cols = columns[c];
      // Only the first three bytes of each pixel are summed; alpha is ignored.
      uint32_t sum_r = 0, sum_g = 0, sum_b = 0;
      for (uint64_t y = rows.begin; y < rows.end; ++y) {
        const uint8_t* p = rgba.data() + (y * fw + cols.begin) * 4;
        for (uint64_t x = cols.begin; x < cols.end; ++x, p += 4) {
          sum_r += p[0];
          sum_g += p[1];
          sum_b += p[2];
        }
      }
      // Dividing by the pixel count and by 255 makes each value the channel mean in [0, 1].
      const auto scale = static_cast<float>((rows.end - rows.begin) * (cols.end - cols.begin) * 255);
      out[c * 3] = static_cast<float>(sum_r) / scale;
      out[c * 3 + 1] = static_cast<float>(sum_g) / scale;
      out[c * 3 + 2] = static_cast<float>(sum_b) / scale;
    }
  });
  return input;
}

SegmentationMasks segmentation_masks(std::span<const float> scores, uint32_t frame_width, uint32_t frame_height,
                                     const SegmentationRegion& region) {
  // Scores to bytes on the 256×256 view: the chance that the strongest non-background
  // class beats the background (person), and that the stronger head class beats every
  // other class (head). A NaN score never wins a maximum; a NaN result becomes 0.
  std::vector<uint8_t> person_map(kPixels), head_map(kPixels);
  pool::parallel_for_ranges(kPixels, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float* l = scores.data() + i * kClasses;
      // Index 0 is the background and indices 1 and 3 are the head classes. Example: l[0] = 0 and
      // others = 2 give 255/(1 + e^−2) ≈ 224.6 before saturate_byte.
      const float others = max_number(max_number(max_number(l[1], l[2]), max_number(l[3], l[4])), l[5]);
      const float not_head = max_number(max_number(l[0], l[2]), max_number(l[4], l[5]));
      const float person = 255.0f / (1.0f + std::exp(l[0] - others));
      const float head = 255.0f / (1.0f + std::exp(not_head - max_number(l[1], l[3])));
      person_map[i] = saturate_byte(person);
      head_map[i] = saturate_byte(head);
    }
  });

  const std::size_t fw = frame_width;
  SegmentationMasks masks;
  // Pixels outside the region stay 0 in both masks.
  masks.person.assign(fw * frame_height, 0);
  masks.head.assign(fw * frame_height, 0);
  const uint32_t cw = region.x1 - region.x0 + 1;
  const uint32_t ch = region.y1 - region.y0 + 1;
  const float fx = 256.0f / static_cast<float>(cw);
  const float fy = 256.0f / static_cast<float>(ch);
  std::vector<uint32_t> source_column(cw);
  for (uint32_t i = 0; i < cw; ++i) {
    // Each frame column samples the 256-wide map at its pixel centre scaled by 256/cw, so the
    // lookup is nearest-neighbour. The min caps the index at 255.
    source_column[i] = std::min<uint32_t>(saturate_byte((static_cast<float>(i) + 0.5f) * fx), kSide - 1);
  }
  // Each task writes only its own frame row of the region, so the parallel rows never touch the
  // same bytes.
  pool::parallel_for(ch, [&](std::size_t row) {
    const uint32_t sr = std::min<uint32_t>(saturate_byte((static_cast<float>(row) + 0.5f) * fy), kSide - 1);
    const std::size_t y = region.y0 + row;
    uint8_t* person = masks.person.data() + y * fw + region.x0;
    uint8_t* head = masks.head.data() + y * fw + region.x0;
    const uint8_t* person_row = person_map.data() + std::size_t{sr} * kSide;
    const uint8_t* head_row = head_map.data() + std::size_t{sr} * kSide;
    for (uint32_t i = 0; i < cw; ++i) {
      person[i] = person_row[source_column[i]];
      head[i] = head_row[source_column[i]];
    }
  });
  return masks;
}

// Errors from building the options or loading the file are passed on unchanged.
Result<SegmentationModel> SegmentationModel::create(const std::filesystem::path& model_file) {
  auto options = new_session_builder();
  if (!options) return fail(options.error());
  auto session = Session::load(std::move(*options), model_file);
  if (!session) return fail(session.error());
  return SegmentationModel(std::move(*session));
}

// After a reset, the next two runs return unfiltered person masks, because the median needs two
// earlier masks.
void SegmentationModel::reset() {
  last_person_.reset();
  older_person_.reset();
}

Result<SegmentationMasks> SegmentationModel::run(const Frame& frame, const std::optional<BoundingBox>& box) {
  if (frame.width == 0 || frame.height == 0) return fail("frame dimensions must be nonzero");
  // The buffer must hold exactly 4 bytes per pixel; segmentation_input reads it with that stride.
  if (frame.rgba.size() != frame.pixel_count() * 4) return fail("frame buffer size mismatch");

  const SegmentationRegion region = segmentation_region(box, frame.width, frame.height);
  const std::vector<float> input = segmentation_input(frame.rgba, frame.width, region);
  // InputTensor keeps a pointer to input's data, so input must stay alive until session_.run
  // returns.
  const std::array<InputTensor, 1> inputs{InputTensor::f32("input_29", input, {1, kSide, kSide, 3})};
  static const std::array<std::string, 1> kOutputs{"Identity"};
  auto outputs = session_.run(inputs, kOutputs);
  if (!outputs) return fail(outputs.error());
  auto scores = outputs->f32("Identity");
  if (!scores) return fail(scores.error());
  // At least 256·256·6 scores are required, and any extra values are never read.
  if (scores->values.size() < kPixels * kClasses) {
    return fail("unexpected segmentation model output: " + std::to_string(scores->values.size()) +
                " values instead of " + std::to_string(kPixels * kClasses));
  }

  SegmentationMasks masks = segmentation_masks(scores->values, frame.width, frame.height, region);

  // The median over the raw masks of the last three runs steadies the person mask without
  // feeding its own output back.
  std::vector<uint8_t> raw = masks.person;
  const std::size_t n = raw.size();
  // Both earlier masks must match the current size. After the frame size changes, raw masks are
  // returned until two masks of the new size have been stored.
  if (last_person_ && older_person_ && last_person_->size() == n && older_person_->size() == n) {
    const uint8_t* last = last_person_->data();
    const uint8_t* older = older_person_->data();
    uint8_t* out = masks.person.data();
    // The work is split into 4096-byte chunks, and the last chunk is cut short at n.
    pool::parallel_for((n + kMedianChunk - 1) / kMedianChunk, [&](std::size_t chunk) {
      const std::size_t end = std::min(n, (chunk + 1) * kMedianChunk);
      for (std::size_t i = chunk * kMedianChunk; i < end; ++i) out[i] = median3(raw[i], last[i], older[i]);
    });
  }
  // last_person_ must move into older_person_ before raw replaces it. The stored mask is the
  // unfiltered one.
  older_person_ = std::move(last_person_);
  last_person_ = std::move(raw);
  return masks;
}

Result<std::vector<uint8_t>> SegmentationModel::person_mask(const Frame& frame,
                                                            const std::optional<BoundingBox>& box) {
  auto masks = run(frame, box);
  if (!masks) return fail(masks.error());
  // The head mask is discarded, but this call still advances the person-mask history exactly as
  // run does.
  return std::move(masks->person);
}

}  // namespace quorrel
