/*
 * Checks the segmentation path from end to end. segmentation_region grows a detection box into a
 * region clamped to the frame. segmentation_input averages that region into a 256×256×3 float
 * view. segmentation_masks maps the six per-pixel scores back to frame-sized person and head
 * bytes. SegmentationModel::run chains these steps and keeps the last two raw person masks, so
 * from the third run on the returned person mask is a per-pixel median of three. reset and a
 * change of frame size clear that history, and failed runs must leave it untouched.
 */
#include "quorrel/core/segmentation.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/testing/test_data.hpp"
#include "quorrel/testing/pixels.hpp"

namespace quorrel {
namespace {

using testing::stand_in_model;

// The stand-in network scores a pixel (r, g, b in 0..1) as l0 = 0, l1 = 16g − 8, l2 = 16r − 8,
// l3 = l4 = −16, l5 = 16b − 8: red and blue make a person, green a head.
Frame solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) { return testing::solid_frame(w, h, r, g, b); }

// The stand-in's person byte for a grey-free red byte v.
uint8_t person_byte(uint8_t v) {
  // Gives the model's third score l2 for a pure red byte: v = 200 gives 16 · 0.784 − 8 ≈ 4.55.
  const float l2 = 16.0f * (static_cast<float>(v) / 255.0f) - 8.0f;
  // Takes the logistic of l2 (floored at −8), scales it to a byte and truncates, so 200 → 252, 150
  // → 205, 60 → 3 and 255 → 254, the bytes the later tests compare against.
  return static_cast<uint8_t>(255.0f / (1.0f + std::exp(0.0f - std::fmax(-8.0f, l2))));
}

// A failed creation throws its error text, so the test ends there with that text rather than
// running on.
SegmentationModel load(const char* name = "segmentation.onnx") {
  auto m = SegmentationModel::create(stand_in_model(name));
  if (!m) throw std::runtime_error(m.error());
  return std::move(*m);
}

// The margin on each axis is (x2 − x1) / 5 + 8 in integer division, added on both sides and
// clamped to the frame. For the left-edge box, x2 − x1 = 100 gives 28 columns but y2 − y1 = 99
// gives 27 rows. For the right-edge box, 630 + 26 = 656 clamps to 639. A missing, off-frame or
// inverted box falls back to the whole frame, inclusive of 639 and 359.
TEST(SegmentationRegion, GrowsAndClampsTheBox) {
  struct Case {
    const char* name;
    std::optional<BoundingBox> box;
    SegmentationRegion want;
  };
  const std::vector<Case> cases = {
      {"no box", std::nullopt, {0, 0, 639, 359}},
      {"inside", BoundingBox{100, 50, 199, 149}, {73, 23, 226, 176}},  // 99 / 5 + 8 = 27
      {"left edge", BoundingBox{20, 50, 120, 149}, {0, 23, 148, 176}},
      {"exactly the margin", BoundingBox{28, 28, 128, 128}, {0, 0, 156, 156}},
      {"right and bottom edge", BoundingBox{540, 300, 630, 350}, {514, 282, 639, 359}},
      {"single pixel", BoundingBox{5, 7, 5, 7}, {0, 0, 13, 15}},
      {"beyond the frame", BoundingBox{700, 10, 800, 20}, {0, 0, 639, 359}},
      {"inverted", BoundingBox{200, 10, 100, 20}, {0, 0, 639, 359}},
  };
  for (const Case& c : cases) EXPECT_EQ(segmentation_region(c.box, 640, 360), c.want) << c.name;
}

TEST(SegmentationInput, SqueezesTheRegionIntoOverlappingBoxes) {
  // 640×360 into 256×256: boxes of 3 columns (2.5 per output, overlapping) and of 2 or 3
  // rows. Red = column, green = row.
  Frame f = solid(640, 360, 0, 0, 0);
  // Red holds the column and green the row, both capped at 255, so each averaged channel shows
  // which source columns or rows fed an output cell.
  for (uint32_t y = 0; y < 360; ++y) {
    for (uint32_t x = 0; x < 640; ++x) {
      f.rgba[(std::size_t{y} * 640 + x) * 4] = static_cast<uint8_t>(std::min(x, 255u));
      f.rgba[(std::size_t{y} * 640 + x) * 4 + 1] = static_cast<uint8_t>(std::min(y, 255u));
    }
  }
  // With no box the region is the whole frame, so 640 columns and 360 rows are both squeezed into
  // 256.
  const auto in = segmentation_input(f.rgba, 640, segmentation_region(std::nullopt, 640, 360));
  // The output is row-major 256×256 with three interleaved channels, each an average of bytes
  // divided by 255.
  ASSERT_EQ(in.size(), 256u * 256 * 3);
  auto red = [&](uint32_t r, uint32_t c) { return in[(std::size_t{r} * 256 + c) * 3]; };
  auto green = [&](uint32_t r, uint32_t c) { return in[(std::size_t{r} * 256 + c) * 3 + 1]; };
  // Output column 0 spans 0..2.5 and reads columns 0, 1 and 2 (sum 3). Output column 1 spans
  // 2.5..5 and reads 2, 3 and 4 (sum 9), so neighbouring boxes share column 2.
  EXPECT_FLOAT_EQ(red(0, 0), 3.0f / (3 * 255));   // columns 0..2
  EXPECT_FLOAT_EQ(red(0, 1), 9.0f / (3 * 255));   // columns 2..4
  // Rows step by 360 / 256 ≈ 1.41. Output row 0 reads rows 0 and 1 (sum 1 over 2), and output row
  // 2 spans 2.81..4.22 and reads rows 2..4 (sum 9 over 3).
  EXPECT_FLOAT_EQ(green(0, 0), 1.0f / (2 * 255)); // rows 0..1
  EXPECT_FLOAT_EQ(green(2, 0), 9.0f / (3 * 255)); // rows 2..4
  EXPECT_FLOAT_EQ(in[2], 0.0f);
}

TEST(SegmentationModel, MasksInsideTheGrownBoxOnly) {
  // The test runs once with one worker and once with three, so splitting the work must not change
  // any byte.
  for (unsigned workers : {1u, 3u}) {
    pool::ScopedWorkers scoped(workers);
    SegmentationModel m = load();
    const BoundingBox box{300, 100, 399, 199};  // grown to 273..426 × 73..226
    auto red = m.run(solid(640, 360, 255, 0, 0), box);
    ASSERT_TRUE(red.has_value()) << red.error();
    ASSERT_EQ(red->person.size(), 640u * 360);
    for (uint32_t y = 0; y < 360; ++y) {
      for (uint32_t x = 0; x < 640; ++x) {
        const bool inside = x >= 273 && x <= 426 && y >= 73 && y <= 226;
        // Red 255 gives 254 inside the grown box, as person_byte(255) does, and exactly 0
        // everywhere outside it.
        ASSERT_EQ(red->person[std::size_t{y} * 640 + x], inside ? 254 : 0) << x << "," << y;
        ASSERT_EQ(red->head[std::size_t{y} * 640 + x], 0) << x << "," << y;
      }
    }
    // Green alone fills both masks over the whole frame, so a head pixel counts as person too.
    auto green = m.run(solid(640, 360, 0, 255, 0), std::nullopt);
    ASSERT_TRUE(green.has_value());
    EXPECT_EQ(green->head[0], 254);
    EXPECT_EQ(green->head[640u * 360 - 1], 254);
    EXPECT_EQ(green->person[0], 254);
  }
}

TEST(SegmentationModel, MedianOfThreeRawMasksFromTheThirdRun) {
  SegmentationModel m = load();
  // The three red levels give 3 < 205 < 252, so the median of all three is always c.
  const uint8_t a = person_byte(200), b = person_byte(60), c = person_byte(150);
  ASSERT_LT(b, c);
  ASSERT_LT(c, a);

  auto r1 = m.run(solid(64, 48, 200, 0, 0), std::nullopt);
  auto r2 = m.run(solid(64, 48, 60, 0, 0), std::nullopt);
  ASSERT_TRUE(r1 && r2);
  // With fewer than two earlier masks, run returns the raw mask.
  EXPECT_EQ(r1->person[100], a) << "first run: raw";
  EXPECT_EQ(r2->person[100], b) << "second run: raw";
  auto r3 = m.run(solid(64, 48, 150, 0, 0), std::nullopt);
  ASSERT_TRUE(r3);
  // The third run returns the median of 252, 3 and 205, which is 205.
  EXPECT_EQ(r3->person[100], c) << "median of " << int(a) << ", " << int(b) << ", " << int(c);
  // last_person holds the raw mask of the latest run, which here happens to equal the median.
  ASSERT_TRUE(m.last_person().has_value());
  EXPECT_EQ((*m.last_person())[100], c);

  // The median looks at raw masks: a small box now leaves pixels outside it non-zero when
  // the two runs before covered them.
  auto r4 = m.run(solid(64, 48, 200, 0, 0), BoundingBox{30, 20, 31, 21});
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->person[0], b) << "median of 0, " << int(c) << ", " << int(b);
  EXPECT_EQ(r4->head[0], 0);
  // last_person keeps the raw 0, not the median 3, which shows the history stores raw masks.
  EXPECT_EQ((*m.last_person())[0], 0);

  // After a reset, and after a change of frame size, the next two runs are raw again.
  m.reset();
  EXPECT_FALSE(m.last_person().has_value());
  EXPECT_FALSE(m.older_person().has_value());
  EXPECT_EQ(m.run(solid(64, 48, 60, 0, 0), std::nullopt)->person[100], b);
  EXPECT_EQ(m.run(solid(64, 48, 200, 0, 0), std::nullopt)->person[100], a);
  // Switching to 32×24 drops the 64×48 history, so this run and the next one are raw again.
  EXPECT_EQ(m.run(solid(32, 24, 150, 0, 0), std::nullopt)->person[100], c);
  EXPECT_EQ(m.run(solid(32, 24, 60, 0, 0), std::nullopt)->person[100], b);
  // The third run at the new size is the median of 205, 3 and 252.
  EXPECT_EQ(m.run(solid(32, 24, 200, 0, 0), std::nullopt)->person[100], c);
  // The history is raw 3 (from 60) and 252 (from 200); a new 252 makes the median 252.
  auto only = m.person_mask(solid(32, 24, 200, 0, 0), std::nullopt);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ((*only)[100], a) << "median of " << int(a) << ", " << int(a) << ", " << int(b);
}

TEST(SegmentationModel, Errors) {
  SegmentationModel m = load();
  const Frame good = solid(64, 48, 200, 0, 0);
  ASSERT_TRUE(m.run(good, std::nullopt).has_value());
  // Snapshot after one good run, used to show that failed runs change nothing.
  const auto history = m.last_person();

  Frame empty;
  auto r = m.run(empty, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "frame dimensions must be nonzero");
  Frame cut = good;
  // Dropping one RGBA pixel makes the buffer no longer match 64×48×4.
  cut.rgba.resize(cut.rgba.size() - 4);
  r = m.run(cut, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "frame buffer size mismatch");
  // person_mask rejects the same malformed frame.
  EXPECT_FALSE(m.person_mask(cut, std::nullopt).has_value());
  EXPECT_EQ(m.last_person(), history);
  // Only one good run has happened so far, so there is no older mask.
  EXPECT_FALSE(m.older_person().has_value());

  // Each of these models loads, but run fails with a non-empty text and stores no mask.
  for (const char* name : {"segmentation_short.onnx", "segmentation_identity_fp16.onnx",
                           "segmentation_no_identity.onnx"}) {
    SegmentationModel broken = load(name);
    r = broken.run(good, std::nullopt);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_FALSE(r.error().empty()) << name;
    EXPECT_FALSE(broken.last_person().has_value()) << name;
  }
  // Creation itself fails for a missing file, and the text says it does not exist.
  auto missing = SegmentationModel::create(stand_in_model("no_such_model.onnx"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("does not exist"), std::string::npos);
}

TEST(SegmentationMasks, NearestNeighbourAtPixelCentresInsideTheRegion) {
  // A checkerboard of person scores on the 256×256 view, mapped into a 100×50 region at
  // (10, 5) of a 128×64 frame: column i reads view column trunc((i + 0.5) · 2.56), row j
  // view row trunc((j + 0.5) · 5.12).
  std::vector<float> scores(256u * 256 * 6, 0.0f);
  // Channel 0 (background) alternates −20 and 20 in a checkerboard while the other channels stay
  // 0. A low background score makes the pixel person (255); a high one gives 0.
  for (std::size_t r = 0; r < 256; ++r) {
    for (std::size_t c = 0; c < 256; ++c) scores[(r * 256 + c) * 6] = (r + c) % 2 == 0 ? -20.0f : 20.0f;
  }
  const SegmentationRegion region{10, 5, 109, 54};
  // Pixels outside the region must stay 0 in the 128×64 output.
  const auto masks = segmentation_masks(scores, 128, 64, region);
  ASSERT_EQ(masks.person.size(), 128u * 64);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 128; ++x) {
      uint8_t want = 0;
      if (x >= 10 && x <= 109 && y >= 5 && y <= 54) {
        // Recomputes the mapping at pixel centres: x = 12 is region column 2, and 2.5 · 2.56 = 6.4
        // reads view column 6. The clamp keeps the index at 255 or below.
        const auto sc = std::min(static_cast<uint32_t>((static_cast<float>(x - 10) + 0.5f) * (256.0f / 100.0f)), 255u);
        const auto sr = std::min(static_cast<uint32_t>((static_cast<float>(y - 5) + 0.5f) * (256.0f / 50.0f)), 255u);
        want = (sr + sc) % 2 == 0 ? 255 : 0;
      }
      ASSERT_EQ(masks.person[std::size_t{y} * 128 + x], want) << x << "," << y;
    }
  }
  // Column 0.5 · 2.56 = 1.28 → 1 and row 0.5 · 5.12 = 2.56 → 2. The sum 3 is odd, so the
  // background score of 20 gives 0.
  EXPECT_EQ(masks.person[std::size_t{5} * 128 + 10], 0) << "view row 2, column 1";
  EXPECT_EQ(masks.person[std::size_t{5} * 128 + 12], 255) << "view row 2, column 6";
}

TEST(SegmentationMasks, NanScoresBecomeZero) {
  std::vector<float> scores(256u * 256 * 6, std::numeric_limits<float>::quiet_NaN());
  // Background NaN, body 8: the body still wins; everything NaN gives 0.
  scores[2] = 8.0f;
  const auto masks = segmentation_masks(scores, 256, 256, {0, 0, 255, 255});
  EXPECT_EQ(masks.person[0], 0);
  // Pixel 1 is NaN in every channel and must give 0 in both masks.
  EXPECT_EQ(masks.person[1], 0);
  EXPECT_EQ(masks.head[1], 0);
  // With a finite background of 0, a body score of 8 and the rest still NaN, pixel 0 becomes 254,
  // the byte person_byte(255) gives for a score of 8.
  scores[0] = 0.0f;
  EXPECT_EQ(segmentation_masks(scores, 256, 256, {0, 0, 255, 255}).person[0], 254);
}

}  // namespace
}  // namespace quorrel
