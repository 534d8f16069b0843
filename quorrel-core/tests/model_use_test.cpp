// Model passes on threads that are never joined against the orderly end of the process
// (exit(), a return from main). The end of a process begins once, so each case runs in a
// child process of its own and checks what it must from an exit handler registered before
// the first model loads: that handler runs after the runtime's static objects went.
#include "quorrel/core/model_use.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorrel/core/session.hpp"
#include "quorrel/testing/exit_during_pass.hpp"
#include "quorrel/testing/test_data.hpp"

namespace quorrel {
namespace {

using testing::stand_in_model;

// A failure here ends the child with status 3 and the reason on its standard error.
SessionOptions options_or_end() {
  auto options = new_session_builder();
  if (!options) {
    std::fprintf(stderr, "session options: %s\n", options.error().c_str());
    std::_Exit(3);
  }
  return std::move(*options);
}

Session load_or_end(const std::string& name) {
  auto session = Session::load(options_or_end(), stand_in_model(name));
  if (!session) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), session.error().c_str());
    std::_Exit(3);
  }
  return std::move(*session);
}

// A run of the slow matting stand-in on a 640×360 picture (a fifth of a second or so) and
// its outcome.
testing::TestPass slow_matting_pass() {
  auto session = std::make_shared<Session>(load_or_end("matting_slow.onnx"));
  auto picture = std::make_shared<std::vector<float>>(3 * 360 * 640, 0.5f);
  return [session, picture]() -> std::optional<std::string> {
    static const float zero = 0.f;
    static const float ratio = 0.75f;
    std::vector<InputTensor> inputs{InputTensor::f32("src", *picture, {1, 3, 360, 640})};
    for (const char* state : {"r1i", "r2i", "r3i", "r4i"}) {
      inputs.push_back(InputTensor::f32(state, std::span<const float>(&zero, 1), {1, 1, 1, 1}));
    }
    inputs.push_back(InputTensor::f32("downsample_ratio", std::span<const float>(&ratio, 1), {1}));
    const std::string outputs[] = {"pha"};
    auto run = session->run(inputs, outputs);
    if (!run) return run.error();
    return std::nullopt;
  };
}

// Every run that was let in went well, the run under way at exit() included; the next one
// was refused.
TEST(ModelPassDeathTest, AnExitWaitsForTheRunUnderWayOnAnotherThreadAndLetsNoOtherIn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(testing::exit_during_a_pass(slow_matting_pass), ::testing::ExitedWithCode(0),
              std::string(testing::kPassesWentWell) + kModelPassRefused);
}

// What the child made before the end, for its exit handler.
struct MadeBefore {
  std::optional<SessionOptions> options;
  std::optional<Session> session;
  std::optional<SessionOutputs> outputs;
};
MadeBefore* g_made = nullptr;  // never destroyed

Result<SessionOutputs> run_double(Session& session) {
  static const float values[] = {1.f, 2.f, 3.f, 4.f};
  const InputTensor inputs[] = {InputTensor::f32("x", values, {1, 4})};
  const std::string outputs[] = {"y"};
  return session.run(inputs, outputs);
}

void check_after_the_runtime_went() {
  int failures = 0;
  const auto expect_refused = [&failures](const auto& result, const char* what) {
    if (result || result.error() != kModelPassRefused) {
      std::fprintf(stderr, "%s was not refused: %s\n", what, result ? "it succeeded" : result.error().c_str());
      ++failures;
    }
  };
  if (!model_passes_ended()) {
    std::fprintf(stderr, "the end of the process was not noticed\n");
    ++failures;
  }
  expect_refused(run_double(*g_made->session), "a run");
  expect_refused(new_session_builder(), "making options");
  expect_refused(Session::load(std::move(*g_made->options), stand_in_model("double.onnx")), "a load");
  // The options the refused load took, then the outputs and the session.
  g_made->outputs.reset();
  g_made->session.reset();
  if (runtime_objects_kept() != 3) {
    std::fprintf(stderr, "%zu runtime objects kept instead of 3\n", runtime_objects_kept());
    ++failures;
  }
  if (failures == 0) std::fprintf(stderr, "refused and kept\n");
}

void end_with_a_loaded_session() {
  g_made = new MadeBefore;
  std::atexit(check_after_the_runtime_went);
  g_made->session = load_or_end("double.onnx");
  g_made->options = options_or_end();
  auto outputs = run_double(*g_made->session);
  if (!outputs || model_passes_ended() || runtime_objects_kept() != 0) std::_Exit(4);
  g_made->outputs = std::move(*outputs);
  std::exit(0);
}

TEST(ModelPassDeathTest, OnceTheEndBeganNothingReachesTheRuntimeAndWhatIsReleasedIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_with_a_loaded_session(), ::testing::ExitedWithCode(0), "refused and kept");
}

}  // namespace
}  // namespace quorrel
