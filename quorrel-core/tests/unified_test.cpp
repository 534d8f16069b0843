#include "quorrel/core/unified.hpp"

#include <gtest/gtest.h>

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/testing/test_data.hpp"
#include "quorrel/testing/pixels.hpp"

namespace quorrel {
namespace {

using testing::stand_in_model;

// The stand-in network runs at 160×90; its person logit is 8 × the normalised red input,
// its person-with-objects logit 8 × the normalised green input.
constexpr uint32_t kNetW = 160;
constexpr uint32_t kNetH = 90;

// A w×h rectangle at (x, y) painted in (r, g, b); the pixel's alpha byte keeps the background
// value.
struct Paint {
  uint32_t x, y, w, h;
  uint8_t r, g, b;
};

Frame make_frame(uint32_t w, uint32_t h, std::initializer_list<Paint> paints, uint8_t r = 0, uint8_t g = 40,
                 uint8_t b = 90) {
  Frame f = testing::solid_frame(w, h, r, g, b);
  for (const Paint& p : paints) {
    for (uint32_t y = p.y; y < p.y + p.h; ++y) {
      for (uint32_t x = p.x; x < p.x + p.w; ++x) {
        // The size_t cast widens y before the multiply so large frames cannot wrap in 32 bits;
        // each pixel is 4 bytes with alpha at offset 3, left untouched.
        uint8_t* px = &f.rgba[(std::size_t{y} * w + x) * 4];
        px[0] = p.r;
        px[1] = p.g;
        px[2] = p.b;
      }
    }
  }
  return f;
}

// Reads one byte of a single-channel, row-major mask whose rows are w bytes long.
uint8_t at(const std::vector<uint8_t>& m, uint32_t w, uint32_t x, uint32_t y) { return m[std::size_t{y} * w + x]; }

// Throws with create()'s message, so a model that fails to load stops the test at once.
UnifiedModel load(const char* name = "unified.onnx") {
  auto m = UnifiedModel::create(stand_in_model(name));
  if (!m) throw std::runtime_error(m.error());
  return std::move(*m);
}

TEST(ResizeNormalizeRow, AveragesOrRepeatsSourceBoxes) {
  // Expected output per channel: scale the byte to 0..1, subtract the channel mean, divide by its
  // standard deviation.
  auto norm = [](float v, int c) {
    const float mean[] = {0.485f, 0.456f, 0.406f};
    const float sd[] = {0.229f, 0.224f, 0.225f};
    return (v / 255.0f - mean[c]) / sd[c];
  };
  // 4×2 source, red values 0, 10, 20, 30 / 40, 50, 60, 70; green 100, blue 200.
  std::vector<uint8_t> rgba;
  for (int i = 0; i < 8; ++i) rgba.insert(rgba.end(), {uint8_t(i < 4 ? 10 * i : 10 * i), 100, 200, 0});
  std::vector<float> r(2), g(2), b(2);
  // Shrinks 4×2 to 2×1 and fills output row 0, so each output pixel averages a 2×2 source box.
  resize_normalize_row(rgba, 4, 2, 2, 1, 0, r, g, b);
  EXPECT_FLOAT_EQ(r[0], norm(100.0f / 4, 0));  // (0 + 10 + 40 + 50) / 4
  EXPECT_FLOAT_EQ(r[1], norm(180.0f / 4, 0));  // (20 + 30 + 60 + 70) / 4
  // Green is 100 everywhere, so any box average is 100.
  EXPECT_FLOAT_EQ(g[0], norm(100, 1));
  EXPECT_FLOAT_EQ(b[1], norm(200, 2));

  // Enlarging repeats pixels: 4×2 → 8×3; output row 1 covers source rows 0..1 (0.67..1.33).
  std::vector<float> r8(8), g8(8), b8(8);
  resize_normalize_row(rgba, 4, 2, 8, 3, 1, r8, g8, b8);
  EXPECT_FLOAT_EQ(r8[0], norm(20.0f, 0));  // column box 0..0, rows 0..1: (0 + 40) / 2
  // Output column 1 spans source 0.5..1.0, still inside source column 0, so it repeats column 0's
  // value.
  EXPECT_FLOAT_EQ(r8[1], norm(20.0f, 0));
  // Output row 0 spans source rows 0..0.67, so only row 0 counts; column 7 spans 3.5..4.0, source
  // column 3, red 30.
  resize_normalize_row(rgba, 4, 2, 8, 3, 0, r8, g8, b8);
  EXPECT_FLOAT_EQ(r8[7], norm(30.0f, 0));
}

TEST(IsBlackFrame, MeanLumaOfEverySixteenthPixel) {
  struct Case {
    uint8_t value;   // R = G = B of every sampled pixel
    bool want;
  };
  // 11 and 12 sit on either side of the threshold: a mean luma below 12 counts as black.
  for (const Case c : {Case{0, true}, Case{11, true}, Case{12, false}, Case{200, false}}) {
    // 64 pixels, of which only 0, 16, 32 and 48 are sampled.
    std::vector<uint8_t> rgba(64 * 4, 255);  // unsampled pixels are bright
    for (std::size_t i = 0; i < 64; i += 16) {
      rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = c.value;
    }
    EXPECT_EQ(is_black_frame(rgba), c.want) << int(c.value);
  }
  // An empty buffer has no samples and is not black.
  EXPECT_FALSE(is_black_frame({}));
  EXPECT_TRUE(is_black_frame(std::vector<uint8_t>{0, 0, 0, 255, 9}));  // the partial pixel is ignored
  // Sample lumas 23 and 0: mean 11.5, below 12.
  std::vector<uint8_t> two(17 * 4, 0);
  two[0] = two[1] = two[2] = 23;
  EXPECT_TRUE(is_black_frame(two));
}

TEST(UnifiedModel, CreateReadsTheFixedInputSize) {
  const UnifiedModel m = load();
  EXPECT_EQ(m.input_width(), kNetW);
  EXPECT_EQ(m.input_height(), kNetH);
  // A fresh model has no history.
  EXPECT_TRUE(m.prev_binary().empty());

  // A free dimension and a rank-3 input both get the same rejection.
  for (const char* bad : {"unified_free_dims.onnx", "unified_rank3.onnx"}) {
    auto r = UnifiedModel::create(stand_in_model(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "unified model needs fixed NCHW image input") << bad;
  }
  auto missing = UnifiedModel::create(stand_in_model("no_such_model.onnx"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("does not exist"), std::string::npos);
  // Only failure is checked for a corrupt file, not its message.
  EXPECT_FALSE(UnifiedModel::create(stand_in_model("corrupt.onnx")).has_value());
}

TEST(UnifiedModel, PersonMaskAtFrameSize) {
  // The mask must come out the same with one worker and with three.
  for (unsigned workers : {1u, 3u}) {
    pool::ScopedWorkers scoped(workers);
    UnifiedModel m = load();
    // Person rectangle x 240..399, y 80..359 in red 255; (320, 200) lies inside it, (50, 50) and
    // (600, 300) outside.
    const Frame f = make_frame(640, 360, {{240, 80, 160, 280, 255, 40, 90}});
    auto mask = m.process(f, false, false);
    ASSERT_TRUE(mask.has_value()) << mask.error();
    ASSERT_EQ(mask->size(), 640u * 360);
    EXPECT_EQ(at(*mask, 640, 320, 200), 255);
    EXPECT_EQ(at(*mask, 640, 50, 50), 0);
    EXPECT_EQ(at(*mask, 640, 600, 300), 0);
    // History is kept at 160×90 whatever the frame size.
    EXPECT_EQ(m.prev_binary().size(), std::size_t{kNetW} * kNetH);
    EXPECT_EQ(m.prev_alpha().size(), std::size_t{kNetW} * kNetH);
    EXPECT_EQ(m.prev_gray().size(), std::size_t{kNetW} * kNetH);

    // A still second frame blends with the first and keeps the subject.
    auto again = m.process(f, false, false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *mask);
  }
}

TEST(UnifiedModel, FrameSmallerThanTheNetworkInput) {
  UnifiedModel m = load();
  // An 80×45 frame is half the network size in each direction; the person box x 30..49, y 10..44
  // contains (40, 30).
  const Frame f = make_frame(80, 45, {{30, 10, 20, 35, 255, 40, 90}});
  auto mask = m.process(f, false, false);
  ASSERT_TRUE(mask.has_value()) << mask.error();
  ASSERT_EQ(mask->size(), 80u * 45);
  EXPECT_EQ(at(*mask, 80, 40, 30), 255);
  EXPECT_EQ(at(*mask, 80, 5, 5), 0);
}

TEST(UnifiedModel, BlackFrameAndFullCoverageClearTheHistory) {
  UnifiedModel m = load();
  const Frame person = make_frame(640, 360, {{240, 80, 160, 280, 255, 40, 90}});
  // All-zero pixels give mean luma 0, so this frame is black; the next frame is person-red
  // everywhere.
  const Frame black = make_frame(640, 360, {}, 0, 0, 0);
  const Frame everything = make_frame(640, 360, {}, 255, 40, 90);

  for (const Frame* clearing : {&black, &everything}) {
    // Each round first fills the history again, so the clearing is seen from a full state.
    ASSERT_TRUE(m.process(person, false, false).has_value());
    ASSERT_FALSE(m.prev_gray().empty());
    auto mask = m.process(*clearing, false, false);
    ASSERT_TRUE(mask.has_value()) << mask.error();
    EXPECT_EQ(*mask, std::vector<uint8_t>(640u * 360, 0));
    EXPECT_TRUE(m.prev_binary().empty());
    EXPECT_TRUE(m.prev_alpha().empty());
    EXPECT_TRUE(m.prev_gray().empty());
  }
}

TEST(UnifiedModel, ObjectsFromTheNetworkAndFromTheSource) {
  // Person (red) with a held object (green) next to it at the network's scale of 1/4; the
  // objects source adds a second object on the other side.
  const Frame f = make_frame(640, 360, {{240, 80, 160, 280, 255, 255, 90}, {400, 120, 64, 64, 0, 255, 90}});
  std::vector<uint8_t> source_mask(640u * 360, 0);
  for (uint32_t y = 120; y < 184; ++y) {
    for (uint32_t x = 176; x < 240; ++x) source_mask[std::size_t{y} * 640 + x] = 255;
  }

  UnifiedModel m = load();
  int calls = 0;
  // Counts calls so the tests can see when process() consults the source.
  auto source = [&]() -> std::optional<std::vector<uint8_t>> {
    ++calls;
    return source_mask;
  };
  // Without objects the source is never called, and neither object reaches the mask.
  auto person_only = m.process(f, false, false, source);
  ASSERT_TRUE(person_only.has_value()) << person_only.error();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(at(*person_only, 640, 430, 150), 0);
  EXPECT_EQ(at(*person_only, 640, 200, 150), 0);

  UnifiedModel fresh = load();
  // With objects the source is called once, and its square at x 176..239 joins the network's
  // object.
  auto with_objects = fresh.process(f, true, false, source);
  ASSERT_TRUE(with_objects.has_value()) << with_objects.error();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(at(*with_objects, 640, 320, 200), 255);
  EXPECT_EQ(at(*with_objects, 640, 430, 150), 255) << "object of the network";
  EXPECT_EQ(at(*with_objects, 640, 200, 150), 255) << "object of the source";

  // A source mask of the wrong size, or none, is ignored.
  for (std::optional<std::vector<uint8_t>> answer :
       {std::optional<std::vector<uint8_t>>{std::vector<uint8_t>(100, 255)}, std::optional<std::vector<uint8_t>>{}}) {
    UnifiedModel other = load();
    // A 100-byte mask does not match 640×360, and an empty optional gives nothing; either way only
    // the network's object remains.
    auto ignored = other.process(f, true, false, [&] { return answer; });
    ASSERT_TRUE(ignored.has_value());
    EXPECT_EQ(at(*ignored, 640, 430, 150), 255);
    EXPECT_EQ(at(*ignored, 640, 200, 150), 0);
  }
}

TEST(UnifiedModel, ErrorsLeaveTheHistoryAlone) {
  UnifiedModel m = load();
  const Frame person = make_frame(640, 360, {{240, 80, 160, 280, 255, 40, 90}});
  ASSERT_TRUE(m.process(person, false, false).has_value());
  const auto binary = m.prev_binary();
  const auto alpha = m.prev_alpha();
  const auto gray = m.prev_gray();

  // A default Frame has zero width and height.
  Frame empty;
  auto r = m.process(empty, false, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "frame dimensions must be nonzero");
  Frame short_frame = person;
  // One byte short of width × height × 4.
  short_frame.rgba.pop_back();
  r = m.process(short_frame, false, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "frame buffer size mismatch");
  // Neither failure touched the history from the first pass.
  EXPECT_EQ(m.prev_binary(), binary);
  EXPECT_EQ(m.prev_alpha(), alpha);
  EXPECT_EQ(m.prev_gray(), gray);

  UnifiedModel one_plane = load("unified_short.onnx");
  int calls = 0;
  r = one_plane.process(person, true, false, [&] {
    ++calls;
    return std::optional<std::vector<uint8_t>>{};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unexpected unified model output");
  EXPECT_EQ(calls, 0);

  // An fp16 alpha output and a missing alpha output both fail, and the fresh model stores no
  // history.
  for (const char* name : {"unified_alpha_fp16.onnx", "unified_no_alpha.onnx"}) {
    UnifiedModel broken = load(name);
    r = broken.process(person, false, false);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_FALSE(r.error().empty());
    EXPECT_TRUE(broken.prev_gray().empty());
  }
}

}  // namespace
}  // namespace quorrel
