/*
 * Tests the matting helpers and MattingModel against small test model files: downsample_ratio
 * clamps target over the longer side, matte_byte turns a float into an alpha byte, and matte_bytes
 * does the same for a run on each vector path. MattingModel keeps one stream per width, height and
 * target key, and each stream's recurrent states feed into that stream's next run. reset clears
 * the states but keeps the streams. The first accepted frame takes over the session that create
 * loaded, and later keys build their own sessions from the file. Rejected frames and malformed
 * outputs leave the states as they were.
 */
#include "quorrel/core/matting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <unistd.h>

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/testing/test_data.hpp"
#include "../src/byte_map.hpp"

namespace quorrel {
namespace {

using testing::stand_in_model;

// Close to 1/255, so a byte times this gives the 0..1 value the model reads.
constexpr float kByteScale = 0.003921569f;

// A failed create is recorded as a test failure that shows the error text.
MattingModel open(const std::string& name) {
  auto model = MattingModel::create(stand_in_model(name));
  EXPECT_TRUE(model.has_value()) << name << ": " << model.error();
  return std::move(*model);
}

// RGBA with every channel varying, so planes and pixel order are both visible.
std::vector<uint8_t> pattern(uint32_t width, uint32_t height) {
  // The size is computed in size_t so that width × height × 4 cannot wrap in 32 bits.
  std::vector<uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      // Each channel is a different function of x and y, taken modulo 256, so swapped planes or
      // transposed pixels show up as wrong values.
      px[0] = static_cast<uint8_t>(x * 7 + y * 3);
      px[1] = static_cast<uint8_t>(x + y * 11);
      px[2] = static_cast<uint8_t>(255 - x - y);
      px[3] = static_cast<uint8_t>(x * y);
    }
  }
  return rgba;
}

std::vector<uint8_t> filled(uint32_t width, uint32_t height, uint8_t red) {
  // Every byte starts at 90, the alpha channel included, and then only the red channel is
  // overwritten.
  std::vector<uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 90);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = red;
  return rgba;
}

std::vector<uint8_t> rgb_of(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> rgb;
  // Drops every fourth byte, which gives the packed RGB layout that the foreground is compared
  // against.
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  return rgb;
}

// The stand-in's alpha at the start of a stream: red/255 × ratio.
uint8_t first_alpha(uint8_t red, float ratio) { return matte_byte(static_cast<float>(red) * kByteScale * ratio); }

TEST(MattingRatio, TargetOverLongerSideClampedToFifthAndOne) {
  struct Case { uint32_t width, height, target; float want; };
  for (const Case c : {Case{640, 360, 480, 0.75f}, Case{1280, 720, 512, 0.4f}, Case{360, 640, 480, 0.75f},
                       Case{100, 50, 480, 1.0f}, Case{3000, 2000, 480, 0.2f}, Case{480, 2, 480, 1.0f}}) {
    // Worked cases: 480/640 = 0.75, 512/1280 = 0.4, 480/100 = 4.8 clamps to 1, 480/3000 = 0.16
    // clamps to 0.2, and a portrait frame uses its height.
    EXPECT_EQ(downsample_ratio(c.width, c.height, c.target), c.want) << c.width << "x" << c.height << "/" << c.target;
  }
}

TEST(MattingBytes, ClampScaleRoundHalfUp) {
  struct Case { float value; uint8_t want; };
  for (const Case c : {Case{-0.2f, 0}, Case{0.5f, 128}, Case{0.998f, 254}, Case{1.7f, 255}, Case{0.f, 0},
                       Case{1.f, 255}, Case{std::numeric_limits<float>::quiet_NaN(), 0},
                       Case{std::numeric_limits<float>::infinity(), 255},
                       Case{-std::numeric_limits<float>::infinity(), 0}}) {
    // 0.5 × 255 = 127.5 rounds half up to 128, and 0.998 × 255 ≈ 254.5 stays at 254; NaN maps to 0
    // and the infinities clamp.
    EXPECT_EQ(matte_byte(c.value), c.want) << c.value;
  }
  // The run conversion (vectorised in blocks of 64 and 16, one by one in the tail) agrees
  // everywhere, on each path the processor offers.
  const float specials[] = {-0.2f, 0.5f, 0.998f, 1.7f, std::numeric_limits<float>::quiet_NaN(), -0.f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(), 1e30f, -1e30f, 0.50196081f};
  std::vector<float> values;
  // The 300 values run from −0.1 to about 1.07 in steps of 1/256. That is four blocks of 64, two
  // blocks of 16 and a tail of 12.
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<float>(i) / 256.f - 0.1f);
  // The specials land at 5, 28, …, 258, spread over the 64 and 16 blocks.
  for (std::size_t i = 0; i < std::size(specials); ++i) values[i * 23 + 5] = specials[i];
  for (auto limit : {detail::VectorLimit::widest, detail::VectorLimit::avx2, detail::VectorLimit::baseline}) {
    detail::ScopedVectorLimit narrower(limit);
    // One extra sentinel byte catches any write past the end of the values.
    std::vector<uint8_t> bytes(values.size() + 1, 77);
    matte_bytes(values, bytes);
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(bytes[i], matte_byte(values[i])) << i << ": " << values[i] << " limit " << static_cast<int>(limit);
    }
    EXPECT_EQ(bytes.back(), 77) << "writes no further than the values reach";
  }
}

TEST(MattingModel, RatioReachesTheNetworkAndPlanesComeBackAsForeground) {
  struct Case { uint32_t width, height, target; };
  // 3000 × 2 hits the 0.2 clamp, and 37 × 5 gives rows that stop partway through a vector step.
  for (const Case c : {Case{640, 360, 480}, Case{1280, 720, 512}, Case{100, 50, 480}, Case{3000, 2, 480},
                       Case{37, 5, 480}}) {
    // The conversions on each path the processor offers.
    for (auto limit : {detail::VectorLimit::widest, detail::VectorLimit::baseline}) {
      detail::ScopedVectorLimit narrower(limit);
      MattingModel model = open("matting.onnx");
      EXPECT_FALSE(model.half_precision());
      const auto rgba = pattern(c.width, c.height);
      auto out = model.run(rgba, c.width, c.height, c.target);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->width, c.width);
      EXPECT_EQ(out->height, c.height);
      const float ratio = downsample_ratio(c.width, c.height, c.target);
      ASSERT_EQ(out->alpha.size(), static_cast<std::size_t>(c.width) * c.height);
      for (std::size_t i = 0; i < out->alpha.size(); ++i) {
        // The expected alpha comes from each pixel's red byte only.
        ASSERT_EQ(out->alpha[i], first_alpha(rgba[i * 4], ratio)) << c.width << "x" << c.height << " pixel " << i;
      }
      ASSERT_TRUE(out->foreground);
      EXPECT_EQ(*out->foreground, rgb_of(rgba));
    }
  }
  // A red frame shows the ratio itself: 0.75 and 0.4.
  MattingModel model = open("matting.onnx");
  // 255 × 0.75 = 191.25 becomes 191, and 255 × 0.4 = 102.
  EXPECT_EQ(model.run(filled(640, 360, 255), 640, 360, 480)->alpha[0], 191);
  EXPECT_EQ(model.run(filled(1280, 720, 255), 1280, 720, 512)->alpha[0], 102);
}

TEST(MattingModel, StatesFeedBackPerStreamAndResetToZeros) {
  MattingModel model = open("matting.onnx");
  const auto black_small = filled(64, 36, 0);
  const auto black_large = filled(128, 72, 0);
  // Each fed-back state adds 1/16 to the stand-in's alpha.
  for (uint8_t want : {0, 16, 32}) EXPECT_EQ(model.run(black_small, 64, 36, 48)->alpha[5], want);
  // The large frame has a different key and starts from zero states.
  EXPECT_EQ(model.run(black_large, 128, 72, 48)->alpha[0], 0);    // its own stream, from zeros
  EXPECT_EQ(model.run(black_small, 64, 36, 32)->alpha[0], 0);     // another target is another stream
  // This is the fourth run on the first key, so its states give 48 across the whole frame.
  EXPECT_EQ(model.run(black_small, 64, 36, 48)->alpha.back(), 48);
  EXPECT_EQ(model.run(black_large, 128, 72, 48)->alpha[0], 16);

  // A rejected frame leaves the state alone.
  EXPECT_EQ(model.run(std::vector<uint8_t>(64 * 36 * 4 - 1), 64, 36, 48).error(), "frame buffer size mismatch");
  // The rejected frame did not advance the stream, so this fifth accepted run gives 64.
  EXPECT_EQ(model.run(black_small, 64, 36, 48)->alpha[0], 64);

  model.reset();
  // The three keys made so far remain, each with cleared states.
  EXPECT_EQ(model.streams().size(), 3u);
  for (const auto& [key, stream] : model.streams()) EXPECT_FALSE(stream.states.has_value());
  EXPECT_EQ(model.run(black_small, 64, 36, 48)->alpha[0], 0);
  EXPECT_EQ(model.run(black_large, 128, 72, 48)->alpha[0], 0);
  EXPECT_EQ(model.run(black_small, 64, 36, 48)->alpha[0], 16);
}

TEST(MattingModel, FirstRunTakesOverTheLoadedSessionLaterSizesBuildTheirOwn) {
  // A private copy of the model file, so that later session builds can be made to fail.
  const auto file = std::filesystem::temp_directory_path() / ("matting-" + std::to_string(::getpid()) + ".onnx");
  std::filesystem::copy_file(stand_in_model("matting.onnx"), file, std::filesystem::copy_options::overwrite_existing);
  auto model = MattingModel::create(file);
  ASSERT_TRUE(model) << model.error();
  ASSERT_EQ(model->streams().size(), 1u);
  // Before any run, the loaded session sits under the all-zero key.
  EXPECT_EQ(model->streams().begin()->first, (StreamKey{0, 0, 0}));
  // With the file gone, building any further session fails with a missing-file error.
  std::filesystem::remove(file);

  const auto small = filled(32, 18, 0);
  ASSERT_TRUE(model->run(small, 32, 18, 480)) << "the loaded session serves the first size";
  EXPECT_EQ(model->streams().size(), 1u);
  // The first accepted run files that session under its own key.
  EXPECT_EQ(model->streams().begin()->first, (StreamKey{32, 18, 480}));

  const auto other = filled(16, 9, 0);
  auto failed = model->run(other, 16, 9, 480);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File at `" + file.string() + "` does not exist");
  // A failed build adds no stream, and the existing stream keeps its states: its second run gives
  // 16.
  EXPECT_EQ(model->streams().size(), 1u);
  EXPECT_EQ(model->run(small, 32, 18, 480)->alpha[0], 16);

  std::filesystem::copy_file(stand_in_model("matting.onnx"), file);
  // The failure is not remembered, so restoring the file lets the build succeed.
  EXPECT_TRUE(model->run(other, 16, 9, 480)) << "the next run of that size tries again";
  EXPECT_EQ(model->streams().size(), 2u);
  std::filesystem::remove(file);
}

TEST(MattingModel, HalfPrecisionFollowsTheSourceInput) {
  MattingModel model = open("matting_fp16.onnx");
  EXPECT_TRUE(model.half_precision());
  // 37 x 5: rows that end short of a vector step; each on the wide and the baseline path.
  for (const auto& [width, height, limit] :
       {std::tuple{640u, 360u, detail::VectorLimit::widest}, std::tuple{37u, 5u, detail::VectorLimit::widest},
        std::tuple{37u, 5u, detail::VectorLimit::baseline}}) {
    detail::ScopedVectorLimit narrower(limit);
    MattingModel fresh = open("matting_fp16.onnx");  // zero states: the first run's alpha
    const auto rgba = pattern(width, height);
    auto out = fresh.run(rgba, width, height, 480);
    ASSERT_TRUE(out) << out.error();
    // The stand-in multiplies two 16-bit values; their product is exact in 32 bits and
    // rounded once to 16.
    const float ratio = half_to_float(float_to_half(downsample_ratio(width, height, 480)));
    for (std::size_t i = 0; i < out->alpha.size(); ++i) {
      const float red = half_to_float(float_to_half(static_cast<float>(rgba[i * 4]) * kByteScale));
      ASSERT_EQ(out->alpha[i], matte_byte(half_to_float(float_to_half(red * ratio)))) << width << " " << i;
    }
    ASSERT_TRUE(out->foreground);
    EXPECT_EQ(*out->foreground, rgb_of(rgba)) << "every byte survives 16 bits";
  }
  const auto black = filled(8, 8, 0);
  // model has not run yet, since the loop used fresh copies, so this sequence also starts from
  // zero states.
  for (uint8_t want : {0, 16, 32}) EXPECT_EQ(model.run(black, 8, 8, 480)->alpha[0], want);
  model.reset();
  EXPECT_EQ(model.run(black, 8, 8, 480)->alpha[0], 0);
}

TEST(MattingModel, SameResultWithOneAndThreeWorkers) {
  // An odd height, so the rows do not split evenly into halves.
  const auto rgba = pattern(320, 181);
  std::vector<MattingOutput> outs;
  for (unsigned workers : {1u, 3u}) {
    pool::ScopedWorkers scoped(workers);
    MattingModel model = open("matting.onnx");
    auto out = model.run(rgba, 320, 181, 480);
    ASSERT_TRUE(out);
    outs.push_back(std::move(*out));
  }
  EXPECT_EQ(outs[0].alpha, outs[1].alpha);
  EXPECT_EQ(outs[0].foreground, outs[1].foreground);
}

TEST(MattingModel, ErrorTexts) {
  const auto frame = filled(640, 360, 200);
  {
    MattingModel model = open("matting.onnx");
    // 921599 is one byte short of 640 × 360 × 4.
    EXPECT_EQ(model.run(std::vector<uint8_t>(921599), 640, 360, 480).error(), "frame buffer size mismatch");
    EXPECT_EQ(model.run({}, 0, 360, 480).error(), "frame dimensions must be nonzero");
    // Size checks come before any session is assigned, so the first session stays under the zero
    // key.
    EXPECT_EQ(model.streams().begin()->first, (StreamKey{0, 0, 0})) << "a rejected frame takes no session";
  }
  EXPECT_EQ(MattingModel::create("/no/such/rvm_mobilenetv3_fp16.onnx").error(),
            "File at `/no/such/rvm_mobilenetv3_fp16.onnx` does not exist");
  auto corrupt = MattingModel::create(stand_in_model("corrupt.onnx"));
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(corrupt.error().empty());

  struct Case { const char* model; const char* error; };
  for (const Case c : {Case{"matting_short_pha.onnx", "unexpected matte size"},   // 1×1×359×640
                       Case{"matting_double_pha.onnx", "unexpected matte size"},  // right dims, twice the values
                       Case{"matting_pha_fp16.onnx", "output `pha` holds 16-bit floats, not 32-bit floats"},
                       Case{"matting_no_fgr.onnx", nullptr}, Case{"matting_no_r3o.onnx", nullptr}}) {
    MattingModel model = open(c.model);
    auto out = model.run(frame, 640, 360, 480);
    ASSERT_FALSE(out) << c.model;
    if (c.error) {
      EXPECT_EQ(out.error(), c.error) << c.model;
    } else {
      EXPECT_FALSE(out.error().empty()) << c.model;
    }
    // at() throws on a missing key, so the failed run did register its stream, only without
    // states.
    EXPECT_FALSE(model.streams().at({640, 360, 480}).states.has_value()) << c.model;
  }
}

TEST(MattingModel, MalformedForegroundOnlyDropsTheColours) {
  MattingModel model = open("matting_bad_fgr.onnx");
  const auto black = filled(64, 36, 0);
  auto out = model.run(black, 64, 36, 480);
  ASSERT_TRUE(out) << out.error();
  // Bad foreground output only drops the colours, and the frame still succeeds with its alpha.
  EXPECT_FALSE(out->foreground.has_value());
  EXPECT_EQ(out->alpha, std::vector<uint8_t>(64 * 36, 0));
  EXPECT_EQ(model.run(black, 64, 36, 480)->alpha[0], 16) << "the states still feed back";
}

}  // namespace
}  // namespace quorrel
