// The float-to-integer conversions behind every byte the kernels write: exact at the
// rounding boundaries, saturating outside the range, NaN to 0.
#include "../src/kernel_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorrel::detail {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(KernelMath, ByteConversions) {
  struct Case {
    float v;
    uint8_t truncated, rounded, unit;
  };
  const Case cases[] = {
      {kNaN, 0, 0, 0},           {-kInf, 0, 0, 0},       {-0.6f, 0, 0, 0},          {0.0f, 0, 0, 0},
      {0.49999997f, 0, 0, 127},  {0.5f, 0, 1, 128},      {1.0f, 1, 1, 255},         {2.5f, 2, 3, 255},
      {127.49999f, 127, 127, 255}, {254.5f, 254, 255, 255}, {254.99998f, 254, 255, 255}, {255.0f, 255, 255, 255},
      {1e9f, 255, 255, 255},     {kInf, 255, 255, 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturate_byte(c.v), c.truncated) << c.v;
    EXPECT_EQ(round_to_byte(c.v), c.rounded) << c.v;
    EXPECT_EQ(unit_to_byte(c.v), c.unit) << c.v;
  }
  // Rounding agrees with std::round on every quarter step of the byte range.
  for (int i = 0; i <= 4 * 255; ++i) {
    const float v = static_cast<float>(i) * 0.25f;
    EXPECT_EQ(round_to_byte(v), static_cast<uint8_t>(std::round(v))) << v;
  }
}

TEST(KernelMath, Int32Saturation) {
  EXPECT_EQ(saturate_i32(kNaN), 0);
  EXPECT_EQ(saturate_i32(-2.9f), -2);
  EXPECT_EQ(saturate_i32(84.99f), 84);
  EXPECT_EQ(saturate_i32(3e9f), INT32_MAX);
  EXPECT_EQ(saturate_i32(-3e9f), INT32_MIN);
  EXPECT_EQ(saturate_i32(kInf), INT32_MAX);
  EXPECT_EQ(saturate_i32(-kInf), INT32_MIN);
}

TEST(KernelMath, SpreadRowRepeatsEachByte) {
  // Factors with and without a wide step, lengths that leave every tail.
  std::vector<uint8_t> in(200);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + 11);
  for (const uint32_t f : {1u, 2u, 3u, 4u, 8u}) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{63},
                                std::size_t{64}, std::size_t{65}, std::size_t{199}}) {
      std::vector<uint8_t> out(n + 1, 0xAB);
      spread_row(in.data(), n, f, out.data());
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], in[i / f]) << "f " << f << " n " << n << " i " << i;
      EXPECT_EQ(out[n], 0xAB);
    }
  }
}

}  // namespace
}  // namespace quorrel::detail
