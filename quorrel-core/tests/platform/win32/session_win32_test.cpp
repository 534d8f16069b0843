// The Windows ONNX Runtime has DirectML built in, so here the registration is really
// attempted. Without a DirectX 12 device (as under Wine) DirectML itself refuses, and the
// sessions run on the CPU.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorrel/core/session.hpp"
#include "quorrel/testing/test_data.hpp"

namespace quorrel {
namespace {

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(DirectmlOnWindows, RegistrationIsAttemptedAndSessionsFallBackToTheCpu) {
  auto options = new_session_builder();
  ASSERT_TRUE(options);
  const auto status = gpu_status();
  if (status) {
    ASSERT_FALSE(under_wine()) << "DirectML registered under Wine";
    EXPECT_EQ(options->providers(), (std::vector<std::string>{"DML"}));
    GTEST_SKIP() << "this machine has a DirectX 12 device: no fallback to see";
  }
  // The refusal comes from DirectML's own device search, not from a runtime without it.
  EXPECT_NE(status.error().find("dxcore.dll"), std::string::npos) << status.error();
  EXPECT_TRUE(options->providers().empty());

  auto session = Session::load(std::move(*options), testing::stand_in_model("double.onnx"));
  ASSERT_TRUE(session) << session.error();
  const std::vector<float> x{1.5f, -3.f, 0.f, 8.f};
  const std::vector<InputTensor> inputs{InputTensor::f32("x", x, {1, 4})};
  const std::vector<std::string> names{"y"};
  auto out = session->run(inputs, names);
  ASSERT_TRUE(out) << out.error();
  auto y = out->f32("y");
  ASSERT_TRUE(y);
  EXPECT_EQ(std::vector<float>(y->values.begin(), y->values.end()), (std::vector<float>{3.f, -6.f, 0.f, 16.f}));

  // A later configuration keeps the first outcome and falls back again.
  auto again = new_session_builder();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->providers().empty());
  EXPECT_EQ(gpu_status().error(), status.error());
}

}  // namespace
}  // namespace quorrel

#endif  // _WIN32
