/*
 * Tests luma_of_rgba, which turns RGBA bytes into one luma byte per whole pixel as (77R + 150G +
 * 29B) >> 8, ignoring alpha and leftover bytes. The result must be identical on every vector path,
 * and Frame::luma must agree with it. Also tests bgra_to_rgba_inplace, which swaps each pixel's
 * first and third byte and sets alpha to 255, run with one worker and with three.
 */
#include "quorrel/core/frame.hpp"

#include <gtest/gtest.h>

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/testing/pixels.hpp"
#include "../src/byte_map.hpp"

namespace quorrel {
namespace {

TEST(Luma, WeightsAndTruncation) {
  struct Case { uint8_t r, g, b, want; };
  // The weights sum to 256, so white gives exactly 255. Pure red gives 77 * 255 >> 8 = 76, green
  // 150 * 255 >> 8 = 149, and blue 29 * 255 >> 8 = 28.
  for (const Case c : {Case{255, 255, 255, 255}, Case{255, 0, 0, 76}, Case{0, 255, 0, 149}, Case{0, 0, 255, 28},
                       Case{0, 0, 0, 0}}) {
    // Alpha 17 must not affect the result.
    const std::vector<uint8_t> px{c.r, c.g, c.b, 17};
    EXPECT_EQ(luma_of_rgba(px), std::vector<uint8_t>{c.want}) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

// Random pixels on each path the processor offers, at lengths around the vector steps
// and the 4096-pixel chunks, with a partial pixel at the end.
TEST(Luma, EveryPathMatchesTheFormula) {
  for (std::size_t pixels : {1u, 7u, 15u, 16u, 17u, 31u, 33u, 4095u, 4097u, 9001u}) {
    // The 3 extra bytes form a partial pixel that must produce no output; the pixel count doubles
    // as the seed.
    const std::vector<uint8_t> px = testing::random_bytes(pixels * 4 + 3, static_cast<uint32_t>(pixels));
    std::vector<uint8_t> want(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      want[i] = static_cast<uint8_t>((77u * px[4 * i] + 150u * px[4 * i + 1] + 29u * px[4 * i + 2]) >> 8);
    }
    // Each limit runs the same input under a narrower set of vector paths, and every result is
    // checked against the same plain formula.
    for (auto limit : {detail::VectorLimit::widest, detail::VectorLimit::avx2, detail::VectorLimit::baseline}) {
      detail::ScopedVectorLimit narrower(limit);
      EXPECT_EQ(luma_of_rgba(px), want) << pixels << " pixels, limit " << static_cast<int>(limit);
    }
  }
}

TEST(Luma, LeftoverBytesIgnored) {
  // 11 bytes hold two whole pixels and three stray bytes.
  const std::vector<uint8_t> px{255, 255, 255, 0, 0, 0, 0, 0, 9, 9, 9};
  EXPECT_EQ(luma_of_rgba(px), (std::vector<uint8_t>{255, 0}));
  Frame f;
  f.rgba = px;
  f.width = 2;
  f.height = 1;
  EXPECT_EQ(f.luma(), (std::vector<uint8_t>{255, 0}));
  // A Frame filled this way carries no alpha or foreground.
  EXPECT_FALSE(f.alpha.has_value());
  EXPECT_FALSE(f.foreground.has_value());
}

TEST(BgraToRgba, SwapsAndMakesOpaque) {
  for (unsigned workers : {1u, 3u}) {
    pool::ScopedWorkers scoped(workers);
    std::vector<uint8_t> empty;
    // An empty buffer is accepted.
    bgra_to_rgba_inplace(empty);

    std::vector<uint8_t> one{10, 20, 30, 0};
    bgra_to_rgba_inplace(one);
    EXPECT_EQ(one, (std::vector<uint8_t>{30, 20, 10, 255}));

    // 4097 bytes: 1024 whole pixels, then one stray byte that stays.
    std::vector<uint8_t> buf(4097);
    // Bytes 0 and 2 of each pixel are 1 and 3, so after the swap byte 0 reads 3 and byte 2 reads
    // 1.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i % 4 == 0 ? 1 : i % 4 == 2 ? 3 : 0);
    buf.back() = 42;
    bgra_to_rgba_inplace(buf);
    for (std::size_t p = 0; p < 1024; ++p) {
      ASSERT_EQ(buf[p * 4], 3);
      ASSERT_EQ(buf[p * 4 + 2], 1);
      ASSERT_EQ(buf[p * 4 + 3], 255);
    }
    EXPECT_EQ(buf.back(), 42);
  }
}

}  // namespace
}  // namespace quorrel
