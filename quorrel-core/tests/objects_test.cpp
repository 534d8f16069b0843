/*
 * Checks ObjectModel, which reads its input size from the model's first input and turns each RGBA
 * frame into a per-pixel byte mask at the frame's own size. Between runs it keeps probabilities on
 * the model's grid in prev_probs. A new value rises most of the way toward a higher probability
 * and falls only half way toward a lower one. A rejected frame or a failed output leaves that
 * history as it was. The last test calls object_mask_from_logits directly with hand-picked logits.
 */
#include "quorrel/core/objects.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/testing/test_data.hpp"
#include "quorrel/testing/pixels.hpp"

namespace quorrel {
namespace {

using testing::stand_in_model;

// The stand-in runs at 128×72 with logit = 16 × the normalised red input: red 255 gives
// probability 1, red 0 about 2e-15.
Frame solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g = 0) { return testing::solid_frame(w, h, r, g, 0); }

// Turns a failed create into a runtime_error that carries the error text, so a test whose model
// file cannot be loaded stops at once.
ObjectModel load(const char* name = "objects.onnx") {
  auto m = ObjectModel::create(stand_in_model(name));
  if (!m) throw std::runtime_error(m.error());
  return std::move(*m);
}

// Before the first run prev_probs is empty, so the first run is not smoothed.
TEST(ObjectModel, InputSizeFromTheFirstInput) {
  const ObjectModel fixed = load();
  EXPECT_EQ(fixed.input_width(), 128);
  EXPECT_EQ(fixed.input_height(), 72);
  EXPECT_TRUE(fixed.prev_probs.empty());
  // A model whose input dimensions are not fixed still reports a size, here 384 × 224.
  const ObjectModel open = load("objects_free_dims.onnx");
  EXPECT_EQ(open.input_width(), 384);
  EXPECT_EQ(open.input_height(), 224);
  // A missing file comes back as an error value whose text contains "does not exist", not as an
  // exception.
  auto missing = ObjectModel::create(stand_in_model("no_such_model.onnx"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("does not exist"), std::string::npos);
}

TEST(ObjectModel, FastRiseSlowFall) {
  struct Case {
    const char* name;
    std::vector<uint8_t> reds;   // red byte of each run's frame
    std::vector<uint8_t> want;   // mask byte after each run
  };
  // Falling moves half way: probability 1, then 0 gives 0.5 (127.5 rounds to 128), then 0.25
  // (63.75 rounds to 64). Rising moves 80 % of the way: 0 gives 0.8 (204), then 0.96 (244.8 rounds
  // to 245).
  const std::vector<Case> cases = {
      {"falling", {255, 0, 0}, {255, 128, 64}},
      {"rising", {0, 255, 255}, {0, 204, 245}},  // 0.8, then 0.96
      {"steady", {255, 255}, {255, 255}},
  };
  // One and three workers must give the same bytes.
  for (unsigned workers : {1u, 3u}) {
    pool::ScopedWorkers scoped(workers);
    for (const Case& c : cases) {
      // Each case loads its own model, so no history carries over from the case before.
      ObjectModel m = load();
      for (std::size_t i = 0; i < c.reds.size(); ++i) {
        // The frame is twice the model grid on each axis, and the mask still comes back at 256 ×
        // 144.
        auto mask = m.run(solid(256, 144, c.reds[i]));
        ASSERT_TRUE(mask.has_value()) << mask.error();
        ASSERT_EQ(mask->size(), 256u * 144);
        // The frame is one colour, so an interior pixel and the last pixel must both carry the
        // expected byte.
        EXPECT_EQ((*mask)[1000], c.want[i]) << c.name << " run " << i + 1;
        EXPECT_EQ(mask->back(), c.want[i]) << c.name << " run " << i + 1;
      }
    }
  }
}

TEST(ObjectModel, EmptiedHistoryAndFreeSizeModel) {
  ObjectModel m = load();
  ASSERT_TRUE(m.run(solid(64, 36, 255)).has_value());
  // The history is sized to the model grid, 128 × 72, not to the 64 × 36 frame.
  EXPECT_EQ(m.prev_probs.size(), 128u * 72);
  // The owner may empty the history. The next run then acts as a first run, so red 0 gives about
  // 2e-15, which rounds to 0 instead of the 128 a fall from 1 would give.
  m.prev_probs.clear();
  auto fresh = m.run(solid(64, 36, 0));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ((*fresh)[0], 0) << "no smoothing after the owner emptied the history";

  ObjectModel open = load("objects_free_dims.onnx");
  auto mask = open.run(solid(640, 360, 255));
  ASSERT_TRUE(mask.has_value()) << mask.error();
  EXPECT_EQ(mask->size(), 640u * 360);
  // The history follows the 384 × 224 grid while the mask follows the 640 × 360 frame.
  EXPECT_EQ(open.prev_probs.size(), 384u * 224);
  EXPECT_EQ((*mask)[12345], 255);
}

TEST(ObjectModel, Errors) {
  ObjectModel m = load();
  ASSERT_TRUE(m.run(solid(64, 36, 255)).has_value());
  // This copy shows that the two rejected frames below do not change the history.
  const auto history = m.prev_probs;

  // A default Frame has zero width and height.
  auto r = m.run(Frame{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "frame dimensions must be nonzero");
  Frame cut = solid(64, 36, 0);
  // One byte more than 64 × 36 × 4 makes the buffer size wrong.
  cut.rgba.push_back(0);
  r = m.run(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "frame buffer size mismatch");
  EXPECT_EQ(m.prev_probs, history);

  // This model's output has more entries than the grid needs, and run refuses it.
  ObjectModel long_output = load("objects_long.onnx");
  r = long_output.run(solid(64, 36, 255));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unexpected object model output");
  // A half-precision logits output and a model without a logits output both fail with some
  // message, and neither writes any history.
  for (const char* name : {"objects_logits_fp16.onnx", "objects_no_logits.onnx"}) {
    ObjectModel broken = load(name);
    r = broken.run(solid(64, 36, 255));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_FALSE(r.error().empty());
    EXPECT_TRUE(broken.prev_probs.empty());
  }
}

TEST(ObjectModel, NanFromTheNetworkDoesNotStick) {
  // Green 0 makes the network answer NaN, green 255 makes it answer sensibly again.
  ObjectModel m = load("objects_nan.onnx");
  // A NaN answer becomes mask byte 0.
  auto nan_run = m.run(solid(64, 36, 255, 0));
  ASSERT_TRUE(nan_run.has_value());
  EXPECT_EQ((*nan_run)[0], 0);
  // The result is 255, not the 204 that a rise from a stored 0 would give.
  auto next = m.run(solid(64, 36, 255, 255));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)[0], 255);
}

TEST(ObjectMaskFromLogits, SmoothingAndRounding) {
  const float inf = std::numeric_limits<float>::infinity();
  // prev starts empty and is filled by the first call. The arguments after it are the logits' grid
  // and then the output size.
  std::vector<float> prev;
  // First run: the plain probabilities, rounded to bytes (0.5 → 128).
  auto first = object_mask_from_logits(std::vector<float>{inf, -inf, 0.0f, 100.0f}, prev, 2, 2, 2, 2);
  // Logit +inf gives probability 1 (255), -inf gives 0, 0 gives 0.5 (128) and 100 gives 255.
  EXPECT_EQ(first, (std::vector<uint8_t>{255, 0, 128, 255}));
  // Entry 0 falls from 1 to 0, so it lands half way at 0.5 (128). Entry 1 rises from 0 to 1, so it
  // lands at 0.8 (204). Entries 2 and 3 keep their values.
  auto second = object_mask_from_logits(std::vector<float>{-inf, inf, 0.0f, 100.0f}, prev, 2, 2, 2, 2);
  EXPECT_EQ(second, (std::vector<uint8_t>{128, 204, 128, 255}));
  // Scaled to the frame.
  std::vector<float> fresh;
  // With an empty history a 2 × 2 grid is enlarged to a 4 × 4 output, 16 bytes, all 255.
  EXPECT_EQ(object_mask_from_logits(std::vector<float>(4, inf), fresh, 2, 2, 4, 4), std::vector<uint8_t>(16, 255));
}

}  // namespace
}  // namespace quorrel
