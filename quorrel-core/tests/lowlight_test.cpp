/*
 * Tests LowLight, which takes a frame's mean luma, picks a gamma from it, builds a forward table
 * to brighten dark frames and an inverse table to undo that on other bytes, and decides whether to
 * adopt each new gamma. Grey frames give a known mean, so the expected gammas fit ln(118/255) /
 * ln(mean/255), clamped to 0.45..1. The tests trace table entries, adoption sequences and the idle
 * state, and check that brighten and restore give identical bytes for every vector path and for
 * one or three workers. A fresh object is neutral, and only update changes its state.
 */
#include "quorrel/core/lowlight.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "quorrel/testing/pixels.hpp"
#include "../src/byte_map.hpp"

namespace quorrel {
namespace {

// A grey frame of value v has luma v: 77 + 150 + 29 = 256.
Frame grey(uint8_t v, uint32_t w = 16, uint32_t h = 9, uint8_t alpha = 0) {
  Frame f;
  f.width = w;
  f.height = h;
  f.rgba.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
    f.rgba[i] = f.rgba[i + 1] = f.rgba[i + 2] = v;
    // Alpha defaults to 0, so the tests can see brighten replace it with 255.
    f.rgba[i + 3] = alpha;
  }
  return f;
}

TEST(LowLight, NeutralStateChangesNothing) {
  LowLight l;
  EXPECT_FLOAT_EQ(l.gamma(), 1.0f);
  // In the neutral state brighten returns no frame and restore leaves the bytes alone.
  EXPECT_FALSE(l.brighten(grey(30)).has_value());
  std::vector<uint8_t> bytes = {0, 10, 200, 255};
  l.restore_in_place(bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 10, 200, 255}));
}

TEST(LowLight, GreySixtyBuildsTheTables) {
  LowLight l;
  l.update(grey(60));
  // ln(118/255) / ln(60/255) = -0.7707 / -1.4469 = 0.5326.
  EXPECT_NEAR(l.gamma(), 0.5326f, 1e-4f);
  struct Entry {
    int v, forward, inverse;
  };
  // -1: not given.
  const Entry entries[] = {{0, 0, 0}, {10, 45, 1}, {60, 118, -1}, {128, 177, 70}, {200, 224, 162}, {255, 255, 255}};
  // forward[v] is 255 * (v/255)^gamma rounded, and inverse uses 1/gamma: v = 10 gives 45.4 → 45,
  // forward[128] gives 176.7 → 177, and inverse[128] gives 69.9 → 70. forward[60] lands on 118
  // because gamma was chosen for mean 60.
  for (const auto& e : entries) {
    EXPECT_EQ(l.forward()[e.v], e.forward) << e.v;
    if (e.inverse >= 0) {
      EXPECT_EQ(l.inverse()[e.v], e.inverse) << e.v;
    }
  }
}

TEST(LowLight, CandidateGamma) {
  struct Case {
    float mean, gamma, tolerance;
  };
  // At 118 and above the candidate is 1.0; at 46 and below it is clamped to 0.45.
  const Case cases[] = {{110, 0.9165f, 1e-4f}, {111, 0.9265f, 1e-4f}, {117, 0.989f, 1e-3f}, {118, 1.0f, 0.0f},
                        {200, 1.0f, 0.0f},     {47, 0.4557f, 1e-4f},  {46, 0.45f, 0.0f},    {0, 0.45f, 0.0f}};
  for (const auto& c : cases) EXPECT_NEAR(LowLight::candidate_gamma(c.mean), c.gamma, c.tolerance) << c.mean;
  // At 46 the unclamped formula already falls below 0.45, while 47 still gives 0.4557.
  EXPECT_LT(std::log(118.0f / 255.0f) / std::log(46.0f / 255.0f), 0.45f);
}

TEST(LowLight, AdoptionRule) {
  struct Step {
    uint8_t grey;
    float gamma_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"110 adopted from neutral", {{110, 0.9165f}}},
      {"111 not adopted", {{111, 1.0f}}},
      {"small step kept, 118 returns", {{60, 0.5326f}, {62, 0.5326f}, {118, 1.0f}}},
      {"active at 0.95 stays for 117", {{60, 0.5326f}, {113, 0.9468f}, {117, 0.9468f}, {118, 1.0f}}},
      {"darker steps adopted", {{60, 0.5326f}, {46, 0.45f}, {47, 0.45f}}},
  };
  // Each case starts from a neutral object. A new gamma is taken when it moves by more than about
  // 0.08: 110 is 0.0835 below 1.0 and is taken, while 111 is 0.0735 below and is not. A candidate
  // of 1.0 is taken even from 0.9468.
  for (const auto& c : cases) {
    LowLight l;
    for (const auto& s : c.steps) {
      l.update(grey(s.grey));
      EXPECT_NEAR(l.gamma(), s.gamma_after, 1e-3f) << c.name << " grey " << int(s.grey);
    }
  }
}

TEST(LowLight, ActiveFromNinetyFiveAndNotAtNinetyNine) {
  // 0.989 is adopted only from more than 0.08 below: reach about 0.9 with mean 108 first,
  // then mean 117.
  LowLight l;
  // Mean 108 gives 0.897, about 0.10 below neutral, so it is adopted; 117's 0.989 is then 0.092
  // above and is taken.
  l.update(grey(108));
  ASSERT_NEAR(l.gamma(), 0.897f, 1e-3f);
  l.update(grey(117));
  EXPECT_NEAR(l.gamma(), 0.989f, 1e-3f);
  // At 0.989 the object stays idle even though its tables are no longer identity, so brighten and
  // restore do nothing.
  EXPECT_FALSE(l.active());
  EXPECT_FALSE(l.brighten(grey(10)).has_value());
  EXPECT_NE(l.forward()[128], 128);  // tables not identity, still idle
  std::vector<uint8_t> bytes = {5, 128};
  l.restore_in_place(bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{5, 128}));
}

TEST(LowLight, EmptyFrameCountsAsBlack) {
  LowLight l;
  l.update(Frame{});
  // An empty frame is treated as mean 0, so the candidate is clamped to 0.45.
  EXPECT_FLOAT_EQ(l.gamma(), 0.45f);
}

TEST(LowLight, BrightenAndRestore) {
  LowLight l;
  l.update(grey(60));
  Frame f = grey(60, 50, 40, 17);
  // Byte 4 is the red of the second pixel, which gives a 10 among the 60s.
  f.rgba[4] = 10;
  // 2000 = 50 × 40, one byte per pixel. The brightened frame must drop this plane and the
  // foreground.
  f.alpha = std::vector<uint8_t>(2000, 9);
  auto b = l.brighten(f);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->width, 50u);
  EXPECT_EQ(b->height, 40u);
  EXPECT_FALSE(b->alpha.has_value());
  EXPECT_FALSE(b->foreground.has_value());
  ASSERT_EQ(b->rgba.size(), f.rgba.size());
  // The colour bytes go through forward: 60 → 118 and 10 → 45.
  EXPECT_EQ(b->rgba[0], 118);
  EXPECT_EQ(b->rgba[4], 45);
  for (std::size_t i = 3; i < b->rgba.size(); i += 4) ASSERT_EQ(b->rgba[i], 255);

  std::vector<uint8_t> fg = {10, 128, 200, 0, 255, 7};
  // restore_in_place maps every byte through inverse with no four-byte stride: 10 → 1, 128 → 70,
  // 200 → 162, and the ends stay fixed.
  l.restore_in_place(fg);
  EXPECT_EQ(fg[0], 1);
  EXPECT_EQ(fg[1], 70);
  EXPECT_EQ(fg[2], 162);
  EXPECT_EQ(fg[3], 0);
  EXPECT_EQ(fg[4], 255);
}

TEST(LowLight, SameResultWithOneAndThreeWorkers) {
  LowLight l;
  l.update(grey(40));
  // 333 × 77 pixels of random bytes, plus an odd 30001-byte run to restore, so the runs are split
  // unevenly between workers.
  Frame f = grey(0, 333, 77);
  f.rgba = testing::random_bytes(f.rgba.size(), 3);
  const std::vector<uint8_t> bytes = testing::random_bytes(30001, 4);
  const auto [one, three] = testing::with_one_and_three_workers([&] {
    std::vector<uint8_t> restored = bytes;
    l.restore_in_place(restored);
    return std::pair{l.brighten(f).value().rgba, restored};
  });
  EXPECT_EQ(one, three);
  // Besides matching each other, both runs must equal a plain table lookup, with alpha forced to
  // 255.
  for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(one.second[i], l.inverse()[bytes[i]]);
  for (std::size_t i = 0; i < f.rgba.size(); ++i) {
    ASSERT_EQ(one.first[i], i % 4 == 3 ? 255 : l.forward()[f.rgba[i]]) << i;
  }
}

// The mean luma of every seventh pixel, on each path the processor offers, at pixel counts
// around the wide step (eight samples, 56 pixels): the gamma adopted from neutral is the
// candidate of the plainly computed mean.
TEST(LowLight, SampledMeanOnEveryPath) {
  for (std::size_t pixels : {1u, 7u, 49u, 50u, 55u, 56u, 57u, 106u, 113u, 1000u, 9001u}) {
    std::vector<uint8_t> rgba = testing::random_bytes(pixels * 4, static_cast<uint32_t>(pixels) + 5);
    for (uint8_t& v : rgba) v = static_cast<uint8_t>(40 + v % 90);  // dark, but above the clamp at 0.45
    uint64_t sum = 0, count = 0;
    // Samples pixels 0, 7, 14 and so on, with luma (77R + 150G + 29B) >> 8. The gamma is compared
    // with EXPECT_EQ, so every vector path must produce exactly the same sum and count.
    for (std::size_t i = 0; i < pixels; i += 7, ++count) {
      sum += (77u * rgba[4 * i] + 150u * rgba[4 * i + 1] + 29u * rgba[4 * i + 2]) >> 8;
    }
    const float want = LowLight::candidate_gamma(static_cast<float>(sum) / static_cast<float>(count));
    Frame f;
    f.width = static_cast<uint32_t>(pixels);
    f.height = 1;
    f.rgba = rgba;
    // ScopedVectorLimit caps the vector path used within its scope.
    for (auto limit : {detail::VectorLimit::widest, detail::VectorLimit::baseline}) {
      detail::ScopedVectorLimit narrower(limit);
      LowLight l;
      l.update(f);
      EXPECT_EQ(l.gamma(), want) << pixels << " pixels, limit " << static_cast<int>(limit);
    }
  }
}

// The table lookup behind brightening and restoring, on every path the processor offers,
// against the plain loop: lengths around each vector width, runs starting off alignment,
// in place and not, with and without opaque alpha bytes.
TEST(LowLight, ByteMapPathsMatchThePlainLookup) {
  // A random 256-byte table from seed 11.
  std::array<uint8_t, 256> table;
  const std::vector<uint8_t> shuffle = testing::random_bytes(256, 11);
  for (int v = 0; v < 256; ++v) table[v] = shuffle[v];
  const std::vector<uint8_t> input = testing::random_bytes(700, 12);
  for (auto limit : {detail::VectorLimit::widest, detail::VectorLimit::avx2, detail::VectorLimit::baseline}) {
    detail::ScopedVectorLimit scoped(limit);
    // Lengths straddle 32 and 64 bytes, and offset 3 starts the run three bytes into the input.
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 200u, 515u, 640u}) {
      for (std::size_t offset : {0u, 3u}) {
        for (bool opaque : {false, true}) {
          for (bool in_place : {false, true}) {
            std::vector<uint8_t> got(input.begin() + offset, input.begin() + offset + n);
            // Out is one byte longer than the run and filled with 7, so any write past n shows up.
            std::vector<uint8_t> out(n + 1, 7);
            detail::map_bytes(table, got.data(), in_place ? got.data() : out.data(), n, opaque);
            if (in_place) out.assign(got.begin(), got.end());
            for (std::size_t i = 0; i < n; ++i) {
              // With opaque set, every fourth byte (i % 4 == 3) becomes 255 instead of its table
              // entry.
              const uint8_t want = opaque && i % 4 == 3 ? 255 : table[input[offset + i]];
              ASSERT_EQ(out[i], want) << "limit " << static_cast<int>(limit) << " n " << n << " offset " << offset
                                      << " opaque " << opaque << " in place " << in_place << " at " << i;
            }
            if (!in_place) {
              EXPECT_EQ(out[n], 7) << "writes no further than the run";
            }
          }
        }
      }
    }
  }
  // Every byte value through an identity and a reversing table.
  std::vector<uint8_t> all(256);
  for (int v = 0; v < 256; ++v) all[v] = static_cast<uint8_t>(v);
  std::array<uint8_t, 256> reverse;
  for (int v = 0; v < 256; ++v) reverse[v] = static_cast<uint8_t>(255 - v);
  for (auto limit : {detail::VectorLimit::widest, detail::VectorLimit::avx2}) {
    detail::ScopedVectorLimit scoped(limit);
    std::vector<uint8_t> out(256);
    detail::map_bytes(reverse, all.data(), out.data(), 256);
    for (int v = 0; v < 256; ++v) ASSERT_EQ(out[v], 255 - v) << static_cast<int>(limit);
  }
}

}  // namespace
}  // namespace quorrel
