// The generated stand-ins behave as the generator documents, so the runners' tests can
// predict their outputs.
#include <gtest/gtest.h>

#include "quorrel/core/session.hpp"
#include "quorrel/testing/test_data.hpp"

namespace quorrel {
namespace {

Session load(const std::string& name) {
  auto session = Session::load(std::move(*new_session_builder()), testing::stand_in_model(name));
  EXPECT_TRUE(session) << name << ": " << session.error();
  return std::move(*session);
}

std::vector<float> ramp(std::size_t count, float step, float offset) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 97) * step + offset;
  return values;
}

TEST(StandInModels, Unified) {
  const std::size_t n = 90 * 160;
  const auto image = ramp(3 * n, 0.05f, -2.1f);
  const std::vector<float> prev(n, 0.f);
  const std::vector<InputTensor> inputs{InputTensor::f32("image", image, {1, 3, 90, 160}),
                                        InputTensor::f32("prev", prev, {1, 1, 90, 160})};
  const std::vector<std::string> alpha{"alpha"};
  auto out = load("unified.onnx").run(inputs, alpha);
  ASSERT_TRUE(out) << out.error();
  auto logits = out->f32("alpha");
  ASSERT_TRUE(logits);
  ASSERT_EQ(logits->values.size(), 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(logits->values[i], 8 * image[i]) << i;
    ASSERT_EQ(logits->values[n + i], 8 * image[n + i]) << i;
  }
  EXPECT_EQ(load("unified_short.onnx").run(inputs, alpha)->f32("alpha")->values.size(), n);
  EXPECT_FALSE(load("unified_alpha_fp16.onnx").run(inputs, alpha)->f32("alpha"));
  EXPECT_FALSE(load("unified_no_alpha.onnx").run(inputs, alpha));
  EXPECT_EQ(load("unified_free_dims.onnx").input("image")->shape, (std::vector<int64_t>{1, 3, -1, -1}));
  EXPECT_EQ(load("unified_rank3.onnx").input("image")->shape, (std::vector<int64_t>{3, 90, 160}));
}

TEST(StandInModels, Segmentation) {
  const std::size_t pixels = 256 * 256;
  const auto input = ramp(3 * pixels, 0.01f, 0.f);
  const std::vector<InputTensor> inputs{InputTensor::f32("input_29", input, {1, 256, 256, 3})};
  const std::vector<std::string> identity{"Identity"};
  auto out = load("segmentation.onnx").run(inputs, identity);
  ASSERT_TRUE(out) << out.error();
  auto scores = out->f32("Identity");
  ASSERT_TRUE(scores);
  ASSERT_EQ(scores->values.size(), pixels * 6);
  for (std::size_t p = 0; p < pixels; ++p) {
    const float r = input[3 * p], g = input[3 * p + 1], b = input[3 * p + 2];
    const float want[6] = {0.f, 16 * g - 8, 16 * r - 8, -16.f, -16.f, 16 * b - 8};
    for (int c = 0; c < 6; ++c) ASSERT_EQ(scores->values[6 * p + c], want[c]) << p << "/" << c;
  }
  EXPECT_EQ(load("segmentation_short.onnx").run(inputs, identity)->f32("Identity")->values.size(), pixels * 5);
  EXPECT_FALSE(load("segmentation_identity_fp16.onnx").run(inputs, identity)->f32("Identity"));
  EXPECT_FALSE(load("segmentation_no_identity.onnx").run(inputs, identity));
}

TEST(StandInModels, Objects) {
  const std::size_t n = 72 * 128;
  const auto image = ramp(3 * n, 0.05f, -2.1f);
  const std::vector<InputTensor> inputs{InputTensor::f32("image", image, {1, 3, 72, 128})};
  const std::vector<std::string> logits_name{"logits"};
  auto out = load("objects.onnx").run(inputs, logits_name);
  ASSERT_TRUE(out) << out.error();
  auto logits = out->f32("logits");
  ASSERT_TRUE(logits);
  ASSERT_EQ(logits->values.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(logits->values[i], 16 * image[i]) << i;
  EXPECT_EQ(load("objects_long.onnx").run(inputs, logits_name)->f32("logits")->values.size(), n + 1);
  EXPECT_FALSE(load("objects_logits_fp16.onnx").run(inputs, logits_name)->f32("logits"));
  EXPECT_FALSE(load("objects_no_logits.onnx").run(inputs, logits_name));

  const auto wide = ramp(3 * 224 * 384, 0.05f, -2.1f);
  const std::vector<InputTensor> default_size{InputTensor::f32("image", wide, {1, 3, 224, 384})};
  Session free = load("objects_free_dims.onnx");
  EXPECT_EQ(free.input("image")->shape, (std::vector<int64_t>{1, 3, -1, -1}));
  EXPECT_EQ(free.run(default_size, logits_name)->f32("logits")->values.size(), std::size_t{224} * 384);
}

}  // namespace
}  // namespace quorrel
