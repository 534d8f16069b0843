/*
 * Checks the resizers against literal per-pixel restatements. try_resize_fast takes fast paths
 * only for the same size, a uniform integer shrink, two thirds on both axes and a uniform integer
 * enlargement, and otherwise returns nothing. resize_bilinear uses fixed-point taps in 256ths.
 * resize_luma and the RGBA resizers fall back to a float tent filter, while resize_channels and
 * resize_rgb fall back to bilinear. resize_channels_into can also map each resulting byte through
 * a table. Every kernel must give the same bytes with one and three workers and under each vector
 * limit, and calls that break the size contract throw or yield nothing.
 */
#include "quorrel/core/scale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "quorrel/core/worker_pool.hpp"
#include "../src/byte_map.hpp"

namespace quorrel {
namespace {

using Bytes = std::vector<uint8_t>;

// Every run-time chosen path the processor has, down to the baseline loops.
constexpr detail::VectorLimit kLimits[] = {detail::VectorLimit::widest, detail::VectorLimit::avx2,
                                           detail::VectorLimit::baseline};

// A fixed seed gives the same bytes on every run, and each case uses its own seed.
Bytes random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 255);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(d(rng));
  return b;
}

// ---- literal restatements of the kernels, pixel by pixel, for comparison ----

struct RefTap {
  // i0 and i1 are neighbouring source indices, and f is the weight of i1 in 256ths.
  uint32_t i0, i1, f;
};

// The output pixel's centre in source pixels is (x + 0.5) / k − 0.5, computed in 256ths. For k = 2
// and x = 3: (768 + 128) / 2 − 128 = 320, so i0 = 1 and f = 64. A negative q clamps to 0 at the
// left edge, and i1 clamps at the right edge, so the last pixels repeat the edge.
RefTap enlarge_tap(uint32_t x, uint32_t src_len, uint32_t k) {
  const int64_t q = static_cast<int64_t>((256 * int64_t{x} + 128) / k) - 128;
  const int64_t p = std::max<int64_t>(0, q);
  const uint32_t i0 = std::min<uint32_t>(src_len - 1, static_cast<uint32_t>(p / 256));
  return {i0, std::min(src_len - 1, i0 + 1), static_cast<uint32_t>(p % 256)};
}

// The same centre for any ratio, scaled by src_len / dst_len. q is unsigned, so the left clamp
// tests q > 127 instead of subtracting first.
RefTap bilinear_tap(uint32_t x, uint32_t src_len, uint32_t dst_len) {
  const uint64_t q = (256 * uint64_t{x} + 128) * src_len / dst_len;
  const uint64_t p = q > 127 ? q - 128 : 0;
  const uint32_t i0 = std::min<uint32_t>(src_len - 1, static_cast<uint32_t>(p / 256));
  return {i0, std::min(src_len - 1, i0 + 1), static_cast<uint32_t>(p % 256)};
}

// Box average, truncated. A 2 × 2 sum of 7 gives 1.
Bytes ref_shrink(const Bytes& s, uint32_t sw, uint32_t c, uint32_t dw, uint32_t dh, uint32_t k) {
  Bytes out(std::size_t{dw} * dh * c);
  for (uint32_t y = 0; y < dh; ++y)
    for (uint32_t x = 0; x < dw; ++x)
      for (uint32_t ch = 0; ch < c; ++ch) {
        uint32_t sum = 0;
        for (uint32_t j = 0; j < k; ++j)
          for (uint32_t i = 0; i < k; ++i) sum += s[((std::size_t{y} * k + j) * sw + x * k + i) * c + ch];
        out[(std::size_t{y} * dw + x) * c + ch] = static_cast<uint8_t>(sum / (k * k));
      }
  return out;
}

// Each group of three becomes two, horizontally into mid and then vertically, truncating each
// pass. Rows 0, 3 and 255 give (0·2 + 3) / 3 = 1 and (3 + 255·2) / 3 = 171.
Bytes ref_two_thirds(const Bytes& s, uint32_t sw, uint32_t sh, uint32_t c) {
  const uint32_t dw = sw / 3 * 2, dh = sh / 3 * 2;
  Bytes mid(std::size_t{dw} * sh * c), out(std::size_t{dw} * dh * c);
  for (uint32_t y = 0; y < sh; ++y)
    for (uint32_t g = 0; g < sw / 3; ++g)
      for (uint32_t ch = 0; ch < c; ++ch) {
        auto at = [&](uint32_t i) -> uint32_t { return s[(std::size_t{y} * sw + 3 * g + i) * c + ch]; };
        mid[(std::size_t{y} * dw + 2 * g) * c + ch] = static_cast<uint8_t>((2 * at(0) + at(1)) / 3);
        mid[(std::size_t{y} * dw + 2 * g + 1) * c + ch] = static_cast<uint8_t>((at(1) + 2 * at(2)) / 3);
      }
  const std::size_t row = std::size_t{dw} * c;
  for (uint32_t g = 0; g < sh / 3; ++g)
    for (std::size_t i = 0; i < row; ++i) {
      const uint32_t r0 = mid[3 * g * row + i], r1 = mid[(3 * g + 1) * row + i], r2 = mid[(3 * g + 2) * row + i];
      out[2 * g * row + i] = static_cast<uint8_t>((2 * r0 + r1) / 3);
      out[(2 * g + 1) * row + i] = static_cast<uint8_t>((r1 + 2 * r2) / 3);
    }
  return out;
}

// Separable. The horizontal pass is rounded down to bytes in mid before the vertical taps read
// them.
Bytes ref_enlarge(const Bytes& s, uint32_t sw, uint32_t sh, uint32_t c, uint32_t k) {
  const uint32_t dw = sw * k, dh = sh * k;
  Bytes mid(std::size_t{dw} * sh * c), out(std::size_t{dw} * dh * c);
  for (uint32_t y = 0; y < sh; ++y)
    for (uint32_t x = 0; x < dw; ++x) {
      const RefTap t = enlarge_tap(x, sw, k);
      for (uint32_t ch = 0; ch < c; ++ch)
        mid[(std::size_t{y} * dw + x) * c + ch] = static_cast<uint8_t>(
            ((256 - t.f) * s[(std::size_t{y} * sw + t.i0) * c + ch] + t.f * s[(std::size_t{y} * sw + t.i1) * c + ch]) >> 8);
    }
  for (uint32_t y = 0; y < dh; ++y) {
    const RefTap t = enlarge_tap(y, sh, k);
    for (std::size_t i = 0; i < std::size_t{dw} * c; ++i)
      out[y * std::size_t{dw} * c + i] = static_cast<uint8_t>(
          ((256 - t.f) * mid[t.i0 * std::size_t{dw} * c + i] + t.f * mid[t.i1 * std::size_t{dw} * c + i]) >> 8);
  }
  return out;
}

// Unlike ref_enlarge there is no intermediate byte. Both weights multiply the sources, and a
// single >> 16 comes at the end. With f = 0 on both axes, 256 × 256 × a >> 16 = a.
Bytes ref_bilinear(const Bytes& s, uint32_t sw, uint32_t sh, uint32_t c, uint32_t dw, uint32_t dh) {
  Bytes out(std::size_t{dw} * dh * c);
  for (uint32_t y = 0; y < dh; ++y) {
    const RefTap ty = bilinear_tap(y, sh, dh);
    for (uint32_t x = 0; x < dw; ++x) {
      const RefTap tx = bilinear_tap(x, sw, dw);
      for (uint32_t ch = 0; ch < c; ++ch) {
        auto a = [&](uint32_t xx, uint32_t yy) -> uint32_t { return s[(std::size_t{yy} * sw + xx) * c + ch]; };
        const uint32_t top = (256 - tx.f) * a(tx.i0, ty.i0) + tx.f * a(tx.i1, ty.i0);
        const uint32_t bottom = (256 - tx.f) * a(tx.i0, ty.i1) + tx.f * a(tx.i1, ty.i1);
        out[(std::size_t{y} * dw + x) * c + ch] = static_cast<uint8_t>(((256 - ty.f) * top + ty.f * bottom) >> 16);
      }
    }
  }
  return out;
}

// The tent resampling in double precision, straight from its definition.
std::vector<std::vector<double>> ref_tent_weights(uint32_t len, uint32_t out_len, std::vector<int64_t>& first) {
  // r is the number of source pixels per output pixel. s is the tent's half width, at least one
  // pixel, so enlarging still blends neighbours.
  const double r = double(len) / out_len, s = std::max(1.0, r);
  std::vector<std::vector<double>> w(out_len);
  first.assign(out_len, 0);
  for (uint32_t i = 0; i < out_len; ++i) {
    // c is the centre in source coordinates. Pixel j's centre lies at j + 0.5, which is why the
    // weight uses j − (c − 0.5).
    const double c = (i + 0.5) * r;
    // Taps reach s on each side and are clamped into the picture, keeping at least one tap.
    const int64_t lo = std::clamp<int64_t>(int64_t(std::floor(c - s)), 0, len - 1);
    const int64_t hi = std::clamp<int64_t>(int64_t(std::ceil(c + s)), lo + 1, len);
    double sum = 0;
    for (int64_t j = lo; j < hi; ++j) {
      // For 2 → 1: r = s = 2 and c = 1. Taps 0 and 1 each lie 0.5 away, so each weighs 0.75, which
      // normalises to 0.5.
      w[i].push_back(std::max(0.0, 1.0 - std::abs(j - (c - 0.5)) / s));
      sum += w[i].back();
    }
    // Normalising makes the weights sum to 1 even where the edge clamp cuts the tent.
    for (double& v : w[i]) v /= sum;
    first[i] = lo;
  }
  return w;
}

// Applies the product of the two axes' weights with no rounding, so it returns doubles.
std::vector<double> ref_tent(const Bytes& src, uint32_t sw, uint32_t sh, uint32_t c, uint32_t dw, uint32_t dh) {
  std::vector<int64_t> fx, fy;
  const auto wx = ref_tent_weights(sw, dw, fx), wy = ref_tent_weights(sh, dh, fy);
  std::vector<double> out(std::size_t{dw} * dh * c);
  for (uint32_t y = 0; y < dh; ++y)
    for (uint32_t x = 0; x < dw; ++x)
      for (uint32_t ch = 0; ch < c; ++ch) {
        double v = 0;
        for (std::size_t j = 0; j < wy[y].size(); ++j)
          for (std::size_t i = 0; i < wx[x].size(); ++i)
            v += wy[y][j] * wx[x][i] * src[((fy[y] + j) * sw + fx[x] + i) * c + ch];
        out[(std::size_t{y} * dw + x) * c + ch] = v;
      }
  return out;
}

// The tent resampling as the filter computes it in 32-bit floats: weights by division,
// then divided by their sum; the vertical pass summed tap by tap into a float picture,
// then the horizontal pass, each starting from zero. A faster filter must give the same
// bytes, not merely bytes within a rounding step.
struct RefFloatTaps {
  std::vector<int64_t> first;
  std::vector<std::vector<float>> weights;
};

RefFloatTaps ref_float_taps(uint32_t len, uint32_t out_len) {
  RefFloatTaps t;
  // The same formulas as ref_tent_weights, in float.
  const float r = static_cast<float>(len) / static_cast<float>(out_len), s = std::max(1.0f, r);
  for (uint32_t i = 0; i < out_len; ++i) {
    const float c = (static_cast<float>(i) + 0.5f) * r;
    const int64_t lo = std::clamp<int64_t>(int64_t(std::floor(c - s)), 0, int64_t{len} - 1);
    const int64_t hi = std::clamp<int64_t>(int64_t(std::ceil(c + s)), lo + 1, len);
    std::vector<float> w;
    float sum = 0.0f;
    for (int64_t j = lo; j < hi; ++j) {
      w.push_back(std::max(0.0f, 1.0f - std::abs(static_cast<float>(j) - (c - 0.5f)) / s));
      sum += w.back();
    }
    if (sum > 0.0f) {
      for (float& v : w) v /= sum;
    }
    t.first.push_back(lo);
    t.weights.push_back(std::move(w));
  }
  return t;
}

Bytes ref_float_tent(const Bytes& src, uint32_t sw, uint32_t sh, uint32_t c, uint32_t dw, uint32_t dh) {
  const RefFloatTaps ty = ref_float_taps(sh, dh), tx = ref_float_taps(sw, dw);
  const std::size_t row = std::size_t{sw} * c;
  // mid keeps the source width at the destination height, because the vertical pass runs first.
  std::vector<float> mid(row * dh, 0.0f);
  for (uint32_t y = 0; y < dh; ++y)
    for (std::size_t j = 0; j < ty.weights[y].size(); ++j)
      for (std::size_t i = 0; i < row; ++i)
        mid[y * row + i] += static_cast<float>(src[(ty.first[y] + j) * row + i]) * ty.weights[y][j];
  Bytes out(std::size_t{dw} * dh * c);
  for (uint32_t y = 0; y < dh; ++y)
    for (uint32_t x = 0; x < dw; ++x)
      for (uint32_t ch = 0; ch < c; ++ch) {
        float v = 0.0f;
        for (std::size_t i = 0; i < tx.weights[x].size(); ++i)
          v += mid[y * row + (tx.first[x] + i) * c + ch] * tx.weights[x][i];
        // std::round rounds halves away from zero, then the value is clamped to the byte range.
        out[(std::size_t{y} * dw + x) * c + ch] = static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
  return out;
}

// ---- which path a ratio takes ----

TEST(TryResizeFast, TakesAFastPathOnlyForItsRatios) {
  struct Case {
    uint32_t sw, sh, dw, dh;
    bool fast;
  };
  // 3 × 3 → 2 × 2 is two thirds on both axes. 3 × 1 → 2 × 1 changes only one axis and gets no fast
  // path.
  for (const Case c : {Case{5, 4, 5, 4, true},            // same size
                       Case{1280, 720, 640, 360, true},   // shrink k = 2
                       Case{1920, 1080, 640, 360, true},  // shrink k = 3
                       Case{1920, 1080, 1280, 720, true}, // two thirds
                       Case{3, 3, 2, 2, true},            //
                       Case{640, 360, 1280, 720, true},   // enlarge k = 2
                       Case{160, 90, 1280, 720, true},    // enlarge k = 8
                       Case{3, 1, 2, 1, false},           // two thirds on one axis only
                       Case{1280, 720, 1280, 360, false}, // non-uniform
                       Case{1280, 720, 640, 480, false},  //
                       Case{640, 360, 1280, 360, false},  //
                       Case{1280, 720, 960, 540, false}}) {
    for (uint32_t ch : {1u, 4u}) {
      // A constant source must come back constant from every fast path.
      const Bytes src(std::size_t{c.sw} * c.sh * ch, 7);
      const auto out = try_resize_fast(src, c.sw, c.sh, ch, c.dw, c.dh);
      ASSERT_EQ(out.has_value(), c.fast) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
      if (out) {
        EXPECT_EQ(*out, Bytes(std::size_t{c.dw} * c.dh * ch, 7));
      }
    }
  }
}

TEST(TryResizeFast, SameSizeCopiesTheWholeSlice) {
  for (uint32_t ch : {1u, 3u, 4u}) {
    // The same-size copy also carries the three extra bytes.
    Bytes src = random_bytes(std::size_t{7} * 5 * ch + 3, ch);  // three bytes beyond the picture
    EXPECT_EQ(try_resize_fast(src, 7, 5, ch, 7, 5), src) << ch;
  }
}

// ---- worked values ----

TEST(TryResizeFast, WorkedValues) {
  // 2 x 2 RGBA, reds 1, 2, 2, 2: 7 / 4 truncates to 1.
  const Bytes rgba{1, 0, 0, 255, 2, 0, 0, 255, 2, 0, 0, 255, 2, 0, 0, 255};
  EXPECT_EQ(try_resize_fast(rgba, 2, 2, 4, 1, 1), (Bytes{1, 0, 0, 255}));

  // 3 x 3 with constant rows 0, 3, 255 to 2 x 2: rows (0*2+3)/3 and (3+255*2)/3.
  const Bytes rows{0, 0, 0, 3, 3, 3, 255, 255, 255};
  EXPECT_EQ(try_resize_fast(rows, 3, 3, 1, 2, 2), (Bytes{1, 1, 171, 171}));

  // 2 x 1 to 4 x 2.
  const Bytes pair{0, 255};
  // The taps have f = 0, 64, 192 and then the edge: 255 × 64 >> 8 = 63, 255 × 192 >> 8 = 191, and
  // the last pixel repeats 255. There is one source row, so both output rows are equal.
  EXPECT_EQ(try_resize_fast(pair, 2, 1, 1, 4, 2), (Bytes{0, 63, 191, 255, 0, 63, 191, 255}));
}

TEST(TryResizeFast, EnlargementTapsAt640To1280) {
  const Bytes src = random_bytes(640, 11);
  // 640 × 1 → 1280 × 2 enlarges both axes by k = 2.
  const auto out = try_resize_fast(src, 640, 1, 1, 1280, 2);
  ASSERT_TRUE(out);
  struct Case {
    uint32_t x, x0, x1, f;
  };
  for (const Case c : {Case{0, 0, 1, 0}, Case{1, 0, 1, 64}, Case{2, 0, 1, 192}, Case{3, 1, 2, 64},
                       Case{1279, 639, 639, 64}}) {
    const uint8_t want = static_cast<uint8_t>(((256 - c.f) * src[c.x0] + c.f * src[c.x1]) >> 8);
    EXPECT_EQ((*out)[c.x], want) << c.x;
    EXPECT_EQ((*out)[1280 + c.x], want) << c.x;  // one source row: both output rows alike
  }
}

TEST(ResizeBilinear, TapsAt1280To960) {
  const Bytes src = random_bytes(1280, 12);
  // 1280 → 960. For x = 0, 128 × 4 / 3 = 170, so p = 42. For x = 1, 384 × 4 / 3 = 512, so p = 384,
  // giving i0 = 1 and f = 128. For x = 2, 853 − 128 = 725, giving i0 = 2 and f = 213.
  const Bytes out = resize_bilinear(src, 1280, 1, 1, 960, 1);
  struct Case {
    uint32_t x, x0, x1, f;
  };
  for (const Case c : {Case{0, 0, 1, 42}, Case{1, 1, 2, 128}, Case{2, 2, 3, 213}}) {
    const uint32_t h = (256 - c.f) * src[c.x0] + c.f * src[c.x1];
    // With a single row the vertical f is 0, so the result is 256 × h >> 16.
    EXPECT_EQ(out[c.x], static_cast<uint8_t>((256 * h) >> 16)) << c.x;
  }
  EXPECT_EQ(out, ref_bilinear(src, 1280, 1, 1, 960, 1));
}

// ---- every kernel against its literal form, and alike with 1 and 3 workers ----

TEST(TryResizeFast, KernelsMatchTheirDefinitionWithAnyWorkerCount) {
  struct Case {
    uint32_t sw, sh, dw, dh;
  };
  const Case cases[] = {{10, 6, 5, 3},   {12, 9, 4, 3},   {35, 21, 5, 3},   {9, 6, 6, 4},    {3, 3, 2, 2},
                        {33, 3, 22, 2},  {5, 3, 10, 6},   {1, 1, 2, 2},     {7, 2, 21, 6},   {4, 3, 32, 24},
                        {1, 4, 3, 12},   {64, 36, 128, 72}, {96, 54, 64, 36}, {128, 72, 64, 36}, {20, 12, 160, 96},
                        {9, 5, 36, 20},  {6, 4, 30, 20}, {5, 2, 35, 14},   {1, 2, 8, 16},   {2, 1, 12, 6},
                        {38, 19, 2, 1},  {40, 24, 10, 6}, {136, 16, 17, 2}, {48, 32, 3, 2}, {34, 17, 2, 1},
                        {45, 10, 9, 2},
                        {122, 6, 61, 3}};  // every width of vector step, and the rest
  for (uint32_t ch : {1u, 2u, 3u, 4u, 5u}) {
    for (const Case c : cases) {
      const Bytes src = random_bytes(std::size_t{c.sw} * c.sh * ch, c.sw * 131 + c.sh + ch);
      Bytes want;
      // A uniform integer shrink is checked first, then two thirds where 2 sw = 3 dw. All
      // remaining cases are enlargements with k = dw / sw.
      if (c.dw < c.sw && c.sw % c.dw == 0 && c.sw / c.dw == c.sh / c.dh) {
        want = ref_shrink(src, c.sw, ch, c.dw, c.dh, c.sw / c.dw);
      } else if (2 * c.sw == 3 * c.dw) {
        want = ref_two_thirds(src, c.sw, c.sh, ch);
      } else {
        want = ref_enlarge(src, c.sw, c.sh, ch, c.dw / c.sw);
      }
      for (unsigned workers : {1u, 3u}) {
        pool::ScopedWorkers scoped(workers);
        for (const auto limit : kLimits) {
          // Each limit in kLimits picks a path, and every one must give the same bytes.
          detail::ScopedVectorLimit narrower(limit);
          const auto got = try_resize_fast(src, c.sw, c.sh, ch, c.dw, c.dh);
          ASSERT_TRUE(got) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
          ASSERT_EQ(*got, want) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " ch " << ch
                                << " workers " << workers << " limit " << static_cast<int>(limit);
        }
      }
    }
  }
}

TEST(ResizeBilinear, MatchesItsDefinitionWithAnyWorkerCount) {
  struct Case {
    uint32_t sw, sh, dw, dh;
  };
  for (const Case c : {Case{1280, 4, 960, 3}, Case{13, 7, 5, 11}, Case{1, 1, 3, 2}, Case{7, 9, 1, 1},
                       Case{100, 50, 37, 71}, Case{3, 1, 2, 1},
                       Case{40, 30, 131, 97}, Case{320, 32, 1280, 72}, Case{64, 8, 47, 8}}) {
    for (uint32_t ch : {1u, 3u, 4u, 6u}) {
      const Bytes src = random_bytes(std::size_t{c.sw} * c.sh * ch, c.dw + ch);
      const Bytes want = ref_bilinear(src, c.sw, c.sh, ch, c.dw, c.dh);
      for (unsigned workers : {1u, 3u}) {
        pool::ScopedWorkers scoped(workers);
        for (const auto limit : kLimits) {
          detail::ScopedVectorLimit narrower(limit);
          ASSERT_EQ(resize_bilinear(src, c.sw, c.sh, ch, c.dw, c.dh), want)
              << c.sw << "x" << c.sh << " ch " << ch << " limit " << static_cast<int>(limit);
        }
      }
    }
  }
}

// Every sum 2a + b of two bytes goes through both divisions by three.
TEST(TryResizeFast, TwoThirdsDividesEverySumExactly) {
  // 65536 groups cover every pair of a high and a low byte.
  const uint32_t groups = 256 * 256, sw = 3 * groups;
  Bytes src(std::size_t{sw} * 3);
  for (uint32_t g = 0; g < groups; ++g) {
    for (uint32_t row = 0; row < 3; ++row) {
      uint8_t* p = &src[std::size_t{row} * sw + 3 * g];
      // Group g holds (g >> 8, g & 255, g >> 8), so both 2a + b and b + 2c equal 2·hi + lo.
      // Together the groups cover every sum from 0 to 765.
      p[0] = static_cast<uint8_t>(g >> 8);
      p[1] = static_cast<uint8_t>(g & 255);
      p[2] = static_cast<uint8_t>(g >> 8);
    }
  }
  // Rows differ so that the vertical pass sees all sums as well.
  for (uint32_t x = 0; x < sw; ++x) src[sw + x] = static_cast<uint8_t>(x * 7 / 3);
  // Three rows become two.
  const auto got = try_resize_fast(src, sw, 3, 1, sw / 3 * 2, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ref_two_thirds(src, sw, 3, 1));
}

// ---- fallbacks of the entry points ----

TEST(TriangleFilter, MatchesTentResamplingInDoublePrecision) {
  struct Case {
    uint32_t sw, sh, dw, dh;
  };
  for (const Case c : {Case{128, 72, 128, 36}, Case{37, 23, 50, 17}, Case{100, 60, 30, 45}, Case{9, 9, 23, 4},
                       Case{64, 48, 48, 47}}) {
    const Bytes luma = random_bytes(std::size_t{c.sw} * c.sh, c.sw);
    const Bytes rgba = random_bytes(std::size_t{c.sw} * c.sh * 4, c.sh);
    // These ratios have no fast path, so the tent filter is what runs.
    ASSERT_FALSE(try_resize_fast(luma, c.sw, c.sh, 1, c.dw, c.dh));
    const Bytes got_luma = resize_luma(luma, c.sw, c.sh, c.dw, c.dh);
    const Bytes got_rgba = resize_rgba_bytes(rgba, c.sw, c.sh, c.dw, c.dh);
    // The RgbaPicture form reports the new size and gives the same bytes as resize_rgba_bytes.
    const RgbaPicture pic = resize_rgba(RgbaPicture{rgba, c.sw, c.sh}, c.dw, c.dh);
    EXPECT_EQ(pic.width, c.dw);
    EXPECT_EQ(pic.height, c.dh);
    EXPECT_EQ(pic.rgba, got_rgba);
    const auto want_luma = ref_tent(luma, c.sw, c.sh, 1, c.dw, c.dh);
    const auto want_rgba = ref_tent(rgba, c.sw, c.sh, 4, c.dw, c.dh);
    ASSERT_EQ(got_luma.size(), want_luma.size());
    ASSERT_EQ(got_rgba.size(), want_rgba.size());
    // 32-bit floats may land on the other side of a half where double does not.
    auto close = [](uint8_t got, double want) { return std::abs(got - want) <= 0.5 + 1e-3; };
    for (std::size_t i = 0; i < got_luma.size(); ++i) ASSERT_TRUE(close(got_luma[i], want_luma[i])) << i;
    for (std::size_t i = 0; i < got_rgba.size(); ++i) ASSERT_TRUE(close(got_rgba[i], want_rgba[i])) << i;
  }
}

TEST(TriangleFilter, GivesTheBytesOfItsFloatDefinition) {
  struct Case {
    uint32_t sw, sh, dw, dh;
  };
  // Enlarging, shrinking and mixed; widths around every vector step; one-pixel edges;
  // columns kept or enlarged fourfold while the rows are resampled.
  for (const Case c : {Case{320, 32, 1280, 72}, Case{37, 23, 50, 17}, Case{100, 60, 30, 45}, Case{9, 9, 23, 4},
                       Case{64, 48, 48, 47}, Case{1, 1, 7, 3}, Case{5, 1, 1, 9}, Case{1280, 8, 960, 6},
                       Case{13, 11, 1, 1}, Case{3, 2, 17, 19}, Case{200, 3, 7, 2}, Case{33, 17, 35, 18},
                       Case{2, 300, 9, 7}, Case{37, 23, 37, 50}, Case{41, 9, 41, 5}, Case{77, 5, 308, 11}}) {
    for (uint32_t ch : {1u, 4u}) {
      const Bytes src = random_bytes(std::size_t{c.sw} * c.sh * ch, c.sw * 7 + c.dh + ch);
      ASSERT_FALSE(try_resize_fast(src, c.sw, c.sh, ch, c.dw, c.dh));
      // The float restatement is expected exactly, not within a tolerance.
      const Bytes want = ref_float_tent(src, c.sw, c.sh, ch, c.dw, c.dh);
      // Every instruction set the filter picks from, twice each (the second call reuses
      // what the first one kept).
      for (auto limit : {detail::VectorLimit::widest, detail::VectorLimit::baseline}) {
        detail::ScopedVectorLimit narrower(limit);
        for (int call = 0; call < 2; ++call) {
          const Bytes got = ch == 4 ? resize_rgba_bytes(src, c.sw, c.sh, c.dw, c.dh)
                                    : resize_luma(src, c.sw, c.sh, c.dw, c.dh);
          ASSERT_EQ(got, want) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " ch " << ch << " limit "
                               << static_cast<int>(limit) << " call " << call;
        }
      }
    }
  }
  // Saturated and flat pictures stay exact at both ends of the byte range.
  for (uint8_t v : {uint8_t{0}, uint8_t{255}}) {
    const Bytes flat(std::size_t{19} * 7 * 4, v);
    // A flat 0 or 255 picture stays flat after the float weights and rounding.
    EXPECT_EQ(resize_rgba_bytes(flat, 19, 7, 45, 16), Bytes(std::size_t{45} * 16 * 4, v));
  }
}

TEST(TriangleFilter, NonUniformRatioGoesToTheFallback) {
  // 1280 x 720 to 1280 x 360 halves rows only: a tent over rows, columns untouched.
  const uint32_t w = 1280, h = 720;
  Bytes src(std::size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) src[std::size_t{y} * w + x] = static_cast<uint8_t>((x + 3 * y) % 251);
  // Only the rows halve, so there is no fast path and the tent filter runs.
  const Bytes got = resize_luma(src, w, h, w, h / 2);
  const auto want = ref_tent(src, w, h, 1, w, h / 2);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_LE(std::abs(got[i] - want[i]), 0.5 + 1e-3) << i;
}

TEST(ResizeChannels, FastPathOrBilinear) {
  const Bytes rgb = random_bytes(40 * 20 * 3, 5);
  // 40 × 20 → 20 × 10 is a k = 2 shrink. 30 × 7 has no fast path, so bilinear runs.
  EXPECT_EQ(resize_rgb(rgb, 40, 20, 20, 10), *try_resize_fast(rgb, 40, 20, 3, 20, 10));
  EXPECT_EQ(resize_rgb(rgb, 40, 20, 30, 7), ref_bilinear(rgb, 40, 20, 3, 30, 7));
  const Bytes mask = random_bytes(40 * 20, 6);
  // 40 → 80 enlarges uniformly. 40 × 20 → 40 × 10 is non-uniform and falls to bilinear.
  EXPECT_EQ(resize_channels(mask, 40, 20, 1, 80, 40), *try_resize_fast(mask, 40, 20, 1, 80, 40));
  EXPECT_EQ(resize_channels(mask, 40, 20, 1, 40, 10), ref_bilinear(mask, 40, 20, 1, 40, 10));
}

// Mapping every byte after resizing, whether done row by row inside the enlargement or
// after another path, gives the table's value of each resized byte.
TEST(ResizeChannels, MappedEqualsResizedThenMapped) {
  std::array<uint8_t, 256> table;
  const Bytes shuffle = random_bytes(256, 21);
  std::copy(shuffle.begin(), shuffle.end(), table.begin());
  struct Case {
    uint32_t sw, sh, dw, dh;
  };
  const Case cases[] = {{64, 36, 128, 72}, {5, 3, 10, 6},   {1, 1, 2, 2},   {7, 2, 21, 6},  {9, 5, 36, 20},
                        {37, 11, 74, 22},  {3, 7, 24, 56},  {33, 9, 165, 45}, {12, 9, 4, 3}, {9, 6, 6, 4},
                        {101, 5, 202, 10}, {43, 4, 129, 12},
                        {13, 7, 5, 11},    {10, 6, 10, 6}};
  for (uint32_t ch : {1u, 3u, 4u, 5u}) {
    for (const Case c : cases) {
      const Bytes src = random_bytes(std::size_t{c.sw} * c.sh * ch, c.sw * 7 + c.dh + ch);
      Bytes want;
      // The call without a table gives the plain resize, which is then mapped byte by byte as the
      // expected result.
      resize_channels_into(src, c.sw, c.sh, ch, c.dw, c.dh, want);
      for (uint8_t& v : want) v = table[v];
      for (unsigned workers : {1u, 3u}) {
        pool::ScopedWorkers scoped(workers);
        for (const auto limit : kLimits) {
          detail::ScopedVectorLimit narrower(limit);
          Bytes got(5, 1);  // a buffer of another size, as one kept from frame to frame
          resize_channels_into(src, c.sw, c.sh, ch, c.dw, c.dh, table, got);
          ASSERT_EQ(got, want) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " ch " << ch
                               << " workers " << workers << " limit " << static_cast<int>(limit);
        }
      }
    }
  }
}

// ---- calls that break the contract never yield a picture ----

TEST(Resize, ContractBreachesYieldNoPicture) {
  struct Case {
    std::size_t len;
    uint32_t sw, sh, ch, dw, dh;
  };
  // Zero widths, heights or channels, buffers one byte short or empty, and sizes whose products
  // overflow 32 bits.
  for (const Case c : {Case{16, 0, 2, 4, 1, 1}, Case{16, 2, 0, 4, 1, 1}, Case{16, 2, 2, 4, 0, 1},
                       Case{16, 2, 2, 4, 1, 0}, Case{16, 2, 2, 0, 1, 1}, Case{15, 2, 2, 4, 2, 2},
                       Case{15, 2, 2, 4, 1, 1}, Case{15, 2, 2, 4, 3, 5}, Case{0, 1, 1, 1, 1, 1},
                       Case{5, 2, 3, 1, 1, 1}, Case{6, 2, 3, 1, 0, 1}, Case{11, 2, 2, 3, 4, 4},
                       Case{16, 0xFFFFFFFF, 0xFFFFFFFF, 4, 1, 1}, Case{4, 1, 1, 4, 0xFFFFFFFF, 0xFFFFFFFF}}) {
    const Bytes src(c.len);
    SCOPED_TRACE(testing::Message() << c.len << " bytes " << c.sw << "x" << c.sh << "x" << c.ch << " -> " << c.dw
                                    << "x" << c.dh);
    // try_resize_fast returns nothing, while every other entry point throws invalid_argument.
    EXPECT_FALSE(try_resize_fast(src, c.sw, c.sh, c.ch, c.dw, c.dh));
    EXPECT_THROW(resize_channels(src, c.sw, c.sh, c.ch, c.dw, c.dh), std::invalid_argument);
    EXPECT_THROW(resize_bilinear(src, c.sw, c.sh, c.ch, c.dw, c.dh), std::invalid_argument);
    Bytes out;
    EXPECT_THROW(resize_channels_into(src, c.sw, c.sh, c.ch, c.dw, c.dh, std::array<uint8_t, 256>{}, out),
                 std::invalid_argument);
    // The channel-specific resizers are only called where the channel count fits them.
    if (c.ch == 4) {
      EXPECT_THROW(resize_rgba(RgbaPicture{src, c.sw, c.sh}, c.dw, c.dh), std::invalid_argument);
      EXPECT_THROW(resize_rgba_bytes(src, c.sw, c.sh, c.dw, c.dh), std::invalid_argument);
    } else if (c.ch == 3) {
      EXPECT_THROW(resize_rgb(src, c.sw, c.sh, c.dw, c.dh), std::invalid_argument);
    } else if (c.ch == 1) {
      EXPECT_THROW(resize_luma(src, c.sw, c.sh, c.dw, c.dh), std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace quorrel
