/*
 * Exercises the inference-session layer. It covers float/half conversion with
 * round-to-nearest-even, the DirectML registration policy and the process-wide gpu_status it
 * leaves, and loading model files with distinct missing-file and runtime errors. It also covers
 * reading input and output descriptions, and running with named float32 or float16 tensors.
 * Options come from new_session_builder and are moved into Session::load, so each load needs a
 * fresh builder. Failures must come back as error texts in std::expected.
 */
#include "quorrel/core/session.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "quorrel/testing/test_data.hpp"

namespace quorrel {
namespace {

using testing::stand_in_model;

// A failed load ends the test with its error text (gtest reports the exception).
Session load(const std::string& name) {
  auto options = new_session_builder();
  if (!options) throw std::runtime_error("session options: " + options.error());
  auto session = Session::load(std::move(*options), stand_in_model(name));
  // Prefixing the model name makes a failed load say which file broke.
  if (!session) throw std::runtime_error(name + ": " + session.error());
  return std::move(*session);
}

TEST(Half, RoundsToNearestEven) {
  struct Case { float value; uint16_t bits; };
  const float tiny = std::ldexp(1.f, -24);  // smallest subnormal half
  // 65504 is the largest finite half, and 65519 still rounds down to it. Anything from 65520 up,
  // such as 1e9, becomes infinity.
  for (const Case c : {Case{0.f, 0x0000}, Case{-0.f, 0x8000}, Case{1.f, 0x3c00}, Case{-2.f, 0xc000},
                       Case{65504.f, 0x7bff}, Case{65519.f, 0x7bff}, Case{65520.f, 0x7c00},  // tie goes to even: infinity
                       Case{1e9f, 0x7c00}, Case{-std::numeric_limits<float>::infinity(), 0xfc00},
                       Case{1.f + std::ldexp(1.f, -11), 0x3c00},       // tie between 0x3c00 and 0x3c01
                       Case{1.f + 3 * std::ldexp(1.f, -11), 0x3c02},   // tie between 0x3c01 and 0x3c02
                       Case{tiny, 0x0001}, Case{tiny / 2, 0x0000}, Case{tiny * 1.5f, 0x0002},
                       Case{std::ldexp(1.f, -14), 0x0400}, Case{1e-9f, 0x0000}, Case{0.5f, 0x3800}}) {
    EXPECT_EQ(float_to_half(c.value), c.bits) << c.value;
  }
  // A NaN needs only the all-ones exponent and a non-zero mantissa; its exact payload is not
  // fixed.
  const uint16_t nan = float_to_half(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x03ff, 0);
}

TEST(Half, EveryValueSurvivesARoundTrip) {
  // All 65536 patterns are checked, so every non-NaN half, including −0, subnormals and
  // infinities, must convert back to the same bits.
  for (uint32_t bits = 0; bits < 65536; ++bits) {
    const auto half = static_cast<uint16_t>(bits);
    const float value = half_to_float(half);
    // A NaN payload need not survive the round trip; the value only has to stay a NaN encoding.
    if (std::isnan(value)) {
      EXPECT_EQ(half & 0x7c00, 0x7c00);
      EXPECT_NE(half & 0x03ff, 0);
      continue;
    }
    ASSERT_EQ(float_to_half(value), half) << bits;
  }
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.f, -24));
  // 0x3555 has exponent field 13 and mantissa 341, which is (1 + 341/1024) · 2^-2.
  EXPECT_EQ(half_to_float(0x3555), 0.333251953125f);
}

// The first configuration's outcome is kept for the process; this runs in a fresh process
// so that no earlier test has configured options yet.
TEST(GpuStatusDeathTest, SucceedsUntilConfiguredThenKeepsTheRegistrationFailure) {
  // The threadsafe style runs the child by re-executing the test binary, so the child starts with
  // no configured options.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each failed step exits with its own code from 2 to 5, so the exit code shows which check
  // broke; only 0 passes.
  EXPECT_EXIT(
      {
        if (!gpu_status()) std::exit(2);
        auto options = new_session_builder();
        if (!options || !options->providers().empty()) std::exit(3);  // no DirectML in this runtime
        auto status = gpu_status();
        if (status || status.error().empty()) std::exit(4);
        const std::string first = status.error();
        auto again = new_session_builder();
        if (!again || gpu_status().error() != first) std::exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DirectmlPolicy, TriesHighPerformanceThenDefaultAndKeepsTheFirstOutcome) {
  struct Case {
    std::vector<bool> first_attempts;   // result of each attempt of the first configuration
    bool later_succeeds;                // every attempt of a later configuration
    bool registered;
    std::vector<uint32_t> preferences;  // asked of the first configuration
    std::optional<std::string> status;  // failure text after both configurations
  };
  // Preference 1 is tried first and 0 only after it fails. Once the first configuration has an
  // outcome, a later configuration, even a successful one, leaves the status as it was.
  const std::vector<Case> cases{
      {{true}, false, true, {1}, std::nullopt},
      {{false, true}, false, true, {1, 0}, std::nullopt},  // attempt 1's text is dropped
      {{false, false}, true, false, {1, 0}, "failure of attempt 2"},
  };
  for (const Case& c : cases) {
    DirectmlOutcome outcome;
    std::vector<uint32_t> asked;
    const bool registered = apply_directml_policy(
        [&](uint32_t preference) -> std::expected<void, std::string> {
          // The attempt count n picks the scripted result, so each case needs one entry per
          // attempt the policy makes.
          const std::size_t n = asked.size();
          asked.push_back(preference);
          if (c.first_attempts[n]) return {};
          return std::unexpected("failure of attempt " + std::to_string(n + 1));
        },
        outcome);
    EXPECT_EQ(registered, c.registered);
    EXPECT_EQ(asked, c.preferences);
    // The second configuration uses the same outcome; its own result is ignored and must not
    // change the status.
    apply_directml_policy(
        [&](uint32_t) -> std::expected<void, std::string> {
          if (c.later_succeeds) return {};
          return std::unexpected(std::string("later failure"));
        },
        outcome);
    const auto status = outcome.status();
    if (c.status) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), *c.status);
    } else {
      EXPECT_TRUE(status.has_value()) << status.error();
    }
  }
  // An outcome that was never configured reports success.
  EXPECT_TRUE(DirectmlOutcome{}.status().has_value());
}

// Both registration attempts fail here; the second must not trip over what the first left
// behind (the runtime warns about overwritten device options on every session otherwise).
TEST(SessionOptions, FailedAttemptsLeaveNothingBehind) {
  ::testing::internal::CaptureStderr();
  // With no DirectML both attempts fail, so the builder ends with no providers.
  auto options = new_session_builder();
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->providers().empty());
  // The stderr capture spans the session load, since a warning about overwritten device options
  // would appear there.
  auto session = Session::load(std::move(*options), stand_in_model("double.onnx"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session) << session.error();
  // Neither the log nor the status text may mention an option that already exists.
  EXPECT_EQ(log.find("already exists"), std::string::npos) << log;
  const auto status = gpu_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().find("already exists"), std::string::npos) << status.error();
}

TEST(SessionLoad, MissingFileHasItsOwnTextAndBrokenFilesTheRuntimes) {
  auto options = new_session_builder();
  ASSERT_TRUE(options);
  // A missing path gives this exact text, with the path quoted in backticks.
  auto missing = Session::load(std::move(*options), "/no/such/folder/rvm_mobilenetv3.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "File at `/no/such/folder/rvm_mobilenetv3.onnx` does not exist");

  // A file that exists but does not parse fails with the runtime's own text, distinct from the
  // missing-file message.
  auto corrupt = Session::load(std::move(*new_session_builder()), stand_in_model("corrupt.onnx"));
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(corrupt.error().empty());
  EXPECT_EQ(corrupt.error().find("does not exist"), std::string::npos) << corrupt.error();

  // A directory path exists but cannot load, so it must still fail with a text.
  auto folder = Session::load(std::move(*new_session_builder()), testing::test_data_dir());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().empty());
}

TEST(SessionLoad, EveryStandInModelLoads) {
  for (const char* name :
       {"matting.onnx", "matting_fp16.onnx", "matting_short_pha.onnx", "matting_double_pha.onnx",
        "matting_pha_fp16.onnx", "matting_no_fgr.onnx", "matting_bad_fgr.onnx", "matting_no_r3o.onnx",
        "unified.onnx", "unified_free_dims.onnx", "unified_rank3.onnx", "unified_short.onnx",
        "unified_alpha_fp16.onnx", "unified_no_alpha.onnx", "segmentation.onnx", "segmentation_short.onnx",
        "segmentation_identity_fp16.onnx", "segmentation_no_identity.onnx", "objects.onnx", "objects_free_dims.onnx",
        "objects_long.onnx", "objects_logits_fp16.onnx", "objects_no_logits.onnx"}) {
    // Each model gets a fresh builder, because load takes the options by move.
    auto options = new_session_builder();
    ASSERT_TRUE(options) << options.error();
    auto session = Session::load(std::move(*options), stand_in_model(name));
    EXPECT_TRUE(session) << name << ": " << (session ? std::string() : session.error());
  }
}

TEST(SessionDescriptions, NamesTypesAndFreeDimensions) {
  Session matting = load("matting.onnx");
  const auto& in = matting.inputs();
  ASSERT_EQ(in.size(), 6u);
  EXPECT_EQ(in[0].name, "src");
  EXPECT_EQ(in[0].element_type, ElementType::float32);
  // −1 marks a free dimension in a shape.
  EXPECT_EQ(in[0].shape, (std::vector<int64_t>{1, 3, -1, -1}));
  EXPECT_EQ(in[1].name, "r1i");
  EXPECT_EQ(in[1].shape, (std::vector<int64_t>{-1, -1, -1, -1}));
  EXPECT_EQ(in[5].name, "downsample_ratio");
  EXPECT_EQ(in[5].shape, (std::vector<int64_t>{1}));
  // input looks a description up by name and returns nullptr for an unknown name.
  ASSERT_NE(matting.input("r4i"), nullptr);
  EXPECT_EQ(matting.input("missing"), nullptr);
  std::vector<std::string> outputs;
  for (const auto& d : matting.outputs()) outputs.push_back(d.name);
  // Outputs keep the model's declared order.
  EXPECT_EQ(outputs, (std::vector<std::string>{"pha", "fgr", "r1o", "r2o", "r3o", "r4o"}));

  Session half = load("matting_fp16.onnx");
  EXPECT_EQ(half.input("src")->element_type, ElementType::float16);
  // Only src becomes half in the fp16 model; downsample_ratio stays 32-bit.
  EXPECT_EQ(half.input("downsample_ratio")->element_type, ElementType::float32);

  Session unified = load("unified.onnx");
  // Fixed dimensions come back exactly as declared.
  EXPECT_EQ(unified.input("image")->shape, (std::vector<int64_t>{1, 3, 90, 160}));
}

TEST(SessionRun, NamedInputsAndOutputsInBothPrecisions) {
  Session session = load("double.onnx");
  // double.onnx doubles each value of x.
  const std::vector<float> x{1.f, -2.f, 0.5f, 3.f};
  const std::vector<InputTensor> inputs{InputTensor::f32("x", x, {1, 4})};
  const std::vector<std::string> names{"y"};
  auto out = session.run(inputs, names);
  ASSERT_TRUE(out) << out.error();
  // f32 gives the output's shape plus values read through begin and end, while copy below returns
  // owned data in the requested type.
  auto y = out->f32("y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape, (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(std::vector<float>(y->values.begin(), y->values.end()), (std::vector<float>{2.f, -4.f, 1.f, 6.f}));
  auto copy = out->copy("y", ElementType::float32);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->f32, (std::vector<float>{2.f, -4.f, 1.f, 6.f}));

  // 16-bit tensors in and out: the half matting stand-in hands "src" back as "fgr".
  Session half = load("matting_fp16.onnx");
  std::vector<uint16_t> src(6);
  // Multiples of 0.125 up to 0.625 are exact halves, so the echoed fgr can be compared bit for
  // bit.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = float_to_half(0.125f * static_cast<float>(i));
  // One zero half tensor serves as all four recurrent inputs.
  const Tensor zero = Tensor::zeros(ElementType::float16, {1, 1, 1, 1});
  const float ratio = 1.f;
  const std::vector<InputTensor> half_inputs{
      InputTensor::f16("src", src, {1, 3, 1, 2}), zero.as_input("r1i"), zero.as_input("r2i"),
      zero.as_input("r3i"),                       zero.as_input("r4i"), InputTensor::f32("downsample_ratio", {&ratio, 1}, {1})};
  const std::vector<std::string> half_names{"fgr", "r2o"};
  auto half_out = half.run(half_inputs, half_names);
  ASSERT_TRUE(half_out) << half_out.error();
  auto fgr = half_out->f16("fgr");
  ASSERT_TRUE(fgr);
  EXPECT_EQ(std::vector<uint16_t>(fgr->values.begin(), fgr->values.end()), src);
  auto state = half_out->copy("r2o", ElementType::float16);
  ASSERT_TRUE(state);
  // r2o is checked by its shape {1, 2, 2, 2} and eight halves of 1/64 produced from a zero state.
  EXPECT_EQ(state->shape, (std::vector<int64_t>{1, 2, 2, 2}));
  EXPECT_EQ(state->f16, std::vector<uint16_t>(8, float_to_half(1.f / 64)));
}

TEST(SessionRun, FailuresAreTextsNeverCrashes) {
  Session session = load("double.onnx");
  const std::vector<float> x{1.f, 2.f, 3.f, 4.f};
  const std::vector<std::string> y{"y"};

  const std::vector<InputTensor> good{InputTensor::f32("x", x, {1, 4})};
  const std::vector<std::string> absent{"y", "z"};
  // Asking for an output the model lacks fails the whole run, and the text names the missing
  // output.
  auto missing_output = session.run(good, absent);
  ASSERT_FALSE(missing_output);
  EXPECT_NE(missing_output.error().find("z"), std::string::npos) << missing_output.error();

  auto out = session.run(good, y);
  ASSERT_TRUE(out);
  // Typed access checks the element type. A wrong type is an error text, and so is a name that was
  // not fetched.
  auto wrong_type = out->f16("y");
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error(), "output `y` holds 32-bit floats, not 16-bit floats");
  EXPECT_FALSE(out->f32("not fetched"));

  struct Case { const char* what; InputTensor input; };
  const std::vector<uint16_t> halves(4, 0);
  // Each bad input must fail with a non-empty text: data too short or too long for its shape, a
  // negative dimension, an unknown name, a wrong element type or a wrong rank.
  for (const Case& c : {Case{"short", InputTensor::f32("x", std::span(x).first(3), {1, 4})},
                        Case{"long", InputTensor::f32("x", x, {1, 3})},
                        Case{"negative dimension", InputTensor::f32("x", x, {-1, 4})},
                        Case{"unknown name", InputTensor::f32("w", x, {1, 4})},
                        Case{"wrong element type", InputTensor::f16("x", halves, {1, 4})},
                        Case{"wrong rank", InputTensor::f32("x", x, {4})}}) {
    const std::vector<InputTensor> inputs{c.input};
    auto result = session.run(inputs, y);
    ASSERT_FALSE(result) << c.what;
    EXPECT_FALSE(result.error().empty()) << c.what;
  }
}

}  // namespace
}  // namespace quorrel
