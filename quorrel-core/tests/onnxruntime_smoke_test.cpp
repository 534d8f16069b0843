// Proves the installed ONNX Runtime loads and runs a generated model.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>

#include "quorrel/testing/test_data.hpp"

TEST(OnnxRuntime, RunsAGeneratedModel) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions options;
  Ort::Session session(env, quorrel::testing::stand_in_model("double.onnx").c_str(), options);

  std::array<float, 4> in{1.f, -2.f, 0.5f, 3.f};
  std::array<int64_t, 2> shape{1, 4};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // CreateTensor wraps the memory of in without copying it, so in must outlive input and the Run
  // call.
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, in.data(), in.size(), shape.data(), shape.size());
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  // Run takes the input and output names as arrays with their counts, one of each here.
  auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
  const float* y = out[0].GetTensorData<float>();
  // Each output is twice its input. These products are exact in float, so exact equality holds.
  EXPECT_EQ(y[0], 2.f);
  EXPECT_EQ(y[1], -4.f);
  EXPECT_EQ(y[2], 1.f);
  EXPECT_EQ(y[3], 6.f);
}
