/*
 * Pins down the compositor and its helpers by exact bytes. compose blends each pixel's own colour,
 * or the separate foreground when its length fits, over a background colour, a picture or a
 * blurred copy of the frame, in proportion to the matte. It keeps the fourth byte, drops the
 * matte, and leaves the pixels alone when the matte or the picture does not fit. Other tests fix
 * blur_factor, blur_sigma, the centred cover crop, the row sink and the red mask overlay. They
 * also check that one and three workers give identical bytes.
 */
#include "quorrel/core/compositor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <memory>
#include <optional>
#include <vector>

#include "quorrel/core.hpp"  // the umbrella must compile as a whole
#include "quorrel/core/gaussian.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/testing/pixels.hpp"

namespace quorrel {
namespace {

using Rgb = std::array<uint8_t, 3>;

// Builds a w x h frame of one colour. The fourth byte defaults to 77 so tests can see compose and
// mask_overlay carry it through unchanged.
Frame solid_frame(uint32_t w, uint32_t h, Rgb rgb, uint8_t fourth = 77) {
  Frame f;
  f.width = w;
  f.height = h;
  f.rgba.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
    f.rgba[i] = rgb[0];
    f.rgba[i + 1] = rgb[1];
    f.rgba[i + 2] = rgb[2];
    f.rgba[i + 3] = fourth;
  }
  return f;
}

using testing::random_bytes;

// Reads the first three bytes of pixel i and skips the fourth.
Rgb pixel(const Frame& f, std::size_t i) { return {f.rgba[i * 4], f.rgba[i * 4 + 1], f.rgba[i * 4 + 2]}; }

TEST(Compose, MatteBlendTable) {
  struct Case {
    uint8_t matte;
    Rgb own;
    std::optional<Rgb> fg;
    Rgb bg;
    Rgb want;
  };
  // Each row is the matte, the frame's colour, an optional foreground, the background and the
  // result. A present foreground replaces the frame's own colour. With matte 128, own 7 and
  // foreground 200 give 200*128/255 = 100.39, cut to 100, the same as own 200 with no foreground.
  const Case cases[] = {
      {0, {10, 20, 30}, std::nullopt, {1, 2, 3}, {1, 2, 3}},
      {0, {10, 20, 30}, Rgb{200, 200, 200}, {1, 2, 3}, {1, 2, 3}},
      {255, {10, 20, 30}, std::nullopt, {1, 2, 3}, {10, 20, 30}},
      {255, {10, 20, 30}, Rgb{200, 200, 200}, {1, 2, 3}, {10, 20, 30}},  // foreground unused at full coverage
      {128, {200, 200, 200}, std::nullopt, {0, 0, 0}, {100, 100, 100}},
      {128, {7, 7, 7}, Rgb{200, 200, 200}, {0, 0, 0}, {100, 100, 100}},
      {1, {255, 255, 255}, std::nullopt, {0, 0, 0}, {1, 1, 1}},
      {1, {0, 0, 0}, Rgb{255, 255, 255}, {0, 0, 0}, {1, 1, 1}},
      {254, {255, 255, 255}, std::nullopt, {0, 0, 0}, {254, 254, 254}},
      {254, {9, 9, 9}, Rgb{255, 255, 255}, {0, 0, 0}, {254, 254, 254}},
      {100, {0, 100, 255}, std::nullopt, {255, 100, 0}, {155, 100, 100}},  // (F*a + B*(255-a)) / 255, truncated
  };
  for (const Case& c : cases) {
    Frame f = solid_frame(3, 2, c.own);
    f.alpha = std::vector<uint8_t>(6, c.matte);
    if (c.fg) {
      f.foreground.emplace();
      // The foreground holds three bytes a pixel, so six pixels need 18 bytes.
      for (int i = 0; i < 6; ++i) f.foreground->insert(f.foreground->end(), c.fg->begin(), c.fg->end());
    }
    Compositor{BackgroundFill::Color{c.bg}}.compose(f);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(pixel(f, i), c.want) << "matte " << int(c.matte) << " fg " << c.fg.has_value();
      EXPECT_EQ(f.rgba[i * 4 + 3], 77);
    }
    // After a blend the matte and foreground are dropped, which is why a second compose changes
    // nothing.
    EXPECT_FALSE(f.alpha.has_value());
    EXPECT_FALSE(f.foreground.has_value());
    EXPECT_EQ(f.width, 3u);
    EXPECT_EQ(f.height, 2u);
  }
}

TEST(Compose, ForegroundOfWrongLengthIsIgnored) {
  // A 2x1 frame needs a 6-byte foreground. None of these lengths fits, so the frame's own 200 is
  // blended, and 200*128/255 truncates to 100.
  for (std::size_t len : {std::size_t{0}, std::size_t{5}, std::size_t{3}, std::size_t{4}}) {
    Frame f = solid_frame(2, 1, {200, 200, 200});
    f.alpha = std::vector<uint8_t>{128, 128};
    f.foreground = std::vector<uint8_t>(len, 10);
    Compositor{BackgroundFill::Color{{0, 0, 0}}}.compose(f);
    EXPECT_EQ(pixel(f, 0), (Rgb{100, 100, 100})) << len;
    EXPECT_EQ(pixel(f, 1), (Rgb{100, 100, 100})) << len;
    EXPECT_FALSE(f.foreground.has_value());
  }
}

TEST(Compose, WithoutUsableMatteThePixelsStay) {
  // Absent matte: nothing at all changes. A matte of the wrong length is handled the same
  // way instead of being read past its end.
  const std::optional<std::vector<uint8_t>> mattes[] = {std::nullopt, std::vector<uint8_t>{},
                                                       std::vector<uint8_t>(5, 0), std::vector<uint8_t>(7, 0),
                                                       std::vector<uint8_t>(600, 0)};
  for (const auto& matte : mattes) {
    for (const BackgroundFill& fill : {BackgroundFill{BackgroundFill::Color{{1, 2, 3}}},
                                       BackgroundFill{BackgroundFill::Blur{24}}}) {
      Frame f = solid_frame(3, 2, {50, 60, 70});
      // The frame is not one colour, so a blur that ran would alter it and fail the comparison.
      f.rgba[0] = 0;
      f.alpha = matte;
      f.foreground = std::vector<uint8_t>(18, 9);
      const std::vector<uint8_t> before = f.rgba;
      Compositor{fill}.compose(f);
      EXPECT_EQ(f.rgba, before);
      EXPECT_FALSE(f.alpha.has_value());
      // Unlike the matte, the foreground is kept when no blend happens.
      EXPECT_TRUE(f.foreground.has_value());
    }
  }
}

TEST(Compose, SecondComposeChangesNothing) {
  Frame f = solid_frame(4, 4, {10, 20, 30});
  f.alpha = random_bytes(16, 1);
  f.foreground = random_bytes(48, 2);
  const Compositor c{BackgroundFill::Color{{90, 80, 70}}};
  c.compose(f);
  const std::vector<uint8_t> once = f.rgba;
  // The first call dropped the matte, so this one finds none and leaves the pixels.
  c.compose(f);
  EXPECT_EQ(f.rgba, once);
}

TEST(Compose, PictureOfFrameSizeIsUsedAsItIs) {
  const uint32_t w = 5, h = 3;
  auto picture = std::make_shared<const std::vector<uint8_t>>(random_bytes(w * h * 4, 3));
  Frame f = solid_frame(w, h, {1, 1, 1});
  f.alpha = std::vector<uint8_t>(w * h, 0);
  Compositor{BackgroundFill::Image{w, h, picture}}.compose(f);
  for (std::size_t i = 0; i < w * h; ++i) {
    // Matte 0 shows only the background, so each pixel takes the picture's colour while its fourth
    // byte stays 77.
    EXPECT_EQ(pixel(f, i), (Rgb{(*picture)[i * 4], (*picture)[i * 4 + 1], (*picture)[i * 4 + 2]}));
    EXPECT_EQ(f.rgba[i * 4 + 3], 77);
  }
}

TEST(Compose, PictureShorterThanItsSizeLeavesThePixels) {
  auto picture = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(10, 255));
  // The 10-byte picture is shorter than the 16 bytes of 2x2 and the 36 of 3x3. A null picture or a
  // width of 0 is refused the same way.
  for (const BackgroundFill::Image& image : {BackgroundFill::Image{2, 2, picture}, BackgroundFill::Image{3, 3, picture},
                                             BackgroundFill::Image{2, 2, nullptr}, BackgroundFill::Image{0, 2, picture}}) {
    Frame f = solid_frame(2, 2, {1, 2, 3});
    f.alpha = std::vector<uint8_t>(4, 0);
    const std::vector<uint8_t> before = f.rgba;
    Compositor{image}.compose(f);
    EXPECT_EQ(f.rgba, before);
  }
}

TEST(BlurFactor, ListedSizes) {
  struct Case { uint32_t w, h, want; };
  // Every factor above 1 in this table divides both sides evenly: 640x360 gets 4, while 641x361
  // gets 1.
  for (const Case c : {Case{1280, 720, 8}, Case{640, 360, 4}, Case{1920, 1080, 8}, Case{960, 540, 6},
                       Case{800, 600, 5}, Case{480, 270, 3}, Case{320, 240, 2}, Case{300, 200, 1},
                       Case{641, 361, 1}, Case{1, 1, 1}}) {
    EXPECT_EQ(blur_factor(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
  // Sigma is the radius over the factor. 24/8 = 3, while 4/8 = 0.5 is raised to 1.
  EXPECT_EQ(blur_sigma(24, 8), 3.0f);
  EXPECT_EQ(blur_sigma(4, 8), 1.0f);  // never below 1
  EXPECT_EQ(blur_sigma(0, 1), 1.0f);
}

TEST(CoverCrop, Windows) {
  struct Case { uint32_t iw, ih; CropWindow want; };
  // Each window keeps the 1280:720 shape, fills the image along one side and is centred along the
  // other. For 1000x1000 the height is 1000*720/1280 = 562.5, cut to 562, at y = (1000-562)/2 =
  // 219. 2560x720 keeps full height and starts at x = 640.
  for (const Case c : {Case{1920, 1080, {0, 0, 1920, 1080}}, Case{1000, 1000, {0, 219, 1000, 562}},
                       Case{4000, 3000, {0, 375, 4000, 2250}}, Case{720, 1280, {0, 437, 720, 405}},
                       Case{1280, 720, {0, 0, 1280, 720}}, Case{2560, 720, {640, 0, 1280, 720}},
                       Case{1, 1, {0, 0, 1, 1}}}) {
    EXPECT_EQ(cover_crop_window(c.iw, c.ih, 1280, 720), c.want) << c.iw << "x" << c.ih;
  }
}

TEST(CoverCrop, CopiesTheCentredWindowAndScalesIt) {
  // 8x2 to 2x2: s = min(4, 1) = 1, so the window is columns 3 and 4, copied as they are.
  std::vector<uint8_t> src(8 * 2 * 4);
  // Numbering the bytes makes each output byte show which source byte it came from.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> out = cover_crop_resize(src, 8, 2, 2, 2);
  std::vector<uint8_t> want;
  for (std::size_t y = 0; y < 2; ++y)
    want.insert(want.end(), src.begin() + (y * 8 + 3) * 4, src.begin() + (y * 8 + 5) * 4);
  EXPECT_EQ(out, want);

  // 4x4 to 2x1: window 4x2 at (0, 1), then shrunk by 2 (mean of each 2x2 block).
  std::vector<uint8_t> rows(4 * 4 * 4);
  for (std::size_t y = 0; y < 4; ++y)
    for (std::size_t x = 0; x < 4; ++x)
      for (std::size_t c = 0; c < 4; ++c) rows[(y * 4 + x) * 4 + c] = static_cast<uint8_t>(y * 10 + x);
  const std::vector<uint8_t> shrunk = cover_crop_resize(rows, 4, 4, 2, 1);
  ASSERT_EQ(shrunk.size(), 8u);
  EXPECT_EQ(shrunk[0], (10 + 11 + 20 + 21) / 4);
  EXPECT_EQ(shrunk[4], (12 + 13 + 22 + 23) / 4);

  EXPECT_EQ(cover_crop_resize(rows, 1000, 1000, 1280, 720).size(), 0u);  // fewer bytes than stated
  // A zero width gives an empty result as well.
  EXPECT_EQ(cover_crop_resize(rows, 0, 4, 2, 1).size(), 0u);
  // With enough bytes the result has exactly the target size, four bytes a pixel.
  EXPECT_EQ(cover_crop_resize(random_bytes(1000 * 1000 * 4, 6), 1000, 1000, 1280, 720).size(), 1280u * 720 * 4);
}

TEST(Compose, PictureOfAnotherSizeIsCroppedToTheFrame) {
  auto picture = std::make_shared<const std::vector<uint8_t>>(random_bytes(40 * 30 * 4, 8));
  Frame f = solid_frame(16, 9, {1, 1, 1});
  f.alpha = std::vector<uint8_t>(16 * 9, 0);
  Compositor{BackgroundFill::Image{40, 30, picture}}.compose(f);
  // The expected background is the crop helper applied on its own, and compose must match it byte
  // for byte.
  const std::vector<uint8_t> want = cover_crop_resize(*picture, 40, 30, 16, 9);
  for (std::size_t i = 0; i < 16 * 9; ++i) {
    EXPECT_EQ(pixel(f, i), (Rgb{want[i * 4], want[i * 4 + 1], want[i * 4 + 2]}));
  }
}

TEST(Compose, BlurOfAPlainPictureIsThatPicture) {
  // Frame sizes with blur factors 8, 4 and 1.
  for (auto [w, h] : {std::pair{1280u, 720u}, std::pair{640u, 360u}, std::pair{30u, 20u}}) {
    // The frame is one colour, so shrinking, blurring and enlarging must each give that colour
    // back exactly. The one pixel with matte 255 keeps it too.
    Frame f = solid_frame(w, h, {30, 140, 250});
    f.alpha = std::vector<uint8_t>(std::size_t{w} * h, 0);
    f.alpha->front() = 255;
    const std::vector<uint8_t> before = f.rgba;
    Compositor{BackgroundFill::Blur{24}}.compose(f);
    EXPECT_EQ(f.rgba, before) << w << "x" << h;
  }
}

TEST(Compose, BlurIsShrinkGaussianEnlarge) {
  // Matte 0 shows the background alone: the frame shrunk by the blur factor, blurred with
  // sigma = radius / factor (at least 1) and enlarged back.
  struct Case { uint32_t w, h, radius, factor; };
  // Every factor the frame sizes can give, odd small sizes (vector tails), a sigma cut to
  // the picture and sigma 1.
  for (const Case c : {Case{320, 180, 24, 2}, Case{960, 540, 24, 6}, Case{41, 23, 3, 1}, Case{640, 360, 2, 4},
                       Case{1280, 720, 24, 8}, Case{1120, 630, 40, 7}, Case{805, 455, 9, 5}, Case{483, 9, 5, 3},
                       Case{1288, 16, 0xFFFFFFFFu, 8}, Case{652, 4, 7, 4}}) {
    Frame f;
    f.width = c.w;
    f.height = c.h;
    f.rgba = random_bytes(std::size_t{c.w} * c.h * 4, c.w);
    f.alpha = std::vector<uint8_t>(std::size_t{c.w} * c.h, 0);
    const std::vector<uint8_t> before = f.rgba;
    // Integer division: 805x455 with factor 5 is blurred at 161x91.
    const uint32_t sw = c.w / c.factor, sh = c.h / c.factor;
    const float sigma = std::max(static_cast<float>(c.radius) / static_cast<float>(c.factor), 1.0f);
    // With factor 1 the frame is blurred at full size. Otherwise it is blurred at the shrunk size
    // and then enlarged back to w x h.
    const std::vector<uint8_t> want =
        c.factor == 1 ? gaussian_blur_rgba(before, c.w, c.h, sigma)
                      : resize_rgba_bytes(gaussian_blur_rgba(resize_rgba_bytes(before, c.w, c.h, sw, sh), sw, sh, sigma),
                                          sw, sh, c.w, c.h);
    // Checks the case table against blur_factor, so a changed factor rule fails here rather than
    // as a byte mismatch.
    ASSERT_EQ(blur_factor(c.w, c.h), c.factor);
    Compositor{BackgroundFill::Blur{c.radius}}.compose(f);
    ASSERT_EQ(want.size(), f.rgba.size());
    for (std::size_t i = 0; i < f.rgba.size(); ++i) {
      // With matte 0 the three colour bytes come from the blurred background alone, while the
      // fourth keeps the frame's own value.
      ASSERT_EQ(f.rgba[i], i % 4 == 3 ? before[i] : want[i]) << c.w << "x" << c.h << " byte " << i;
    }
  }
}

TEST(Compose, HugeBlurRadiusStaysAStrongBlur) {
  // Left half black, right half white; the largest radius the settings can hold.
  const uint32_t w = 1280, h = 720;
  Frame f = solid_frame(w, h, {0, 0, 0});
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = w / 2; x < w; ++x) f.rgba[(y * w + x) * 4] = 255;
  f.alpha = std::vector<uint8_t>(std::size_t{w} * h, 0);
  Compositor{BackgroundFill::Blur{0xFFFFFFFFu}}.compose(f);
  // Red rising above 40 at the far left and falling below 215 at the far right shows the blur
  // reaches across the whole width.
  EXPECT_GT(f.rgba[0], 40);
  EXPECT_LT(f.rgba[(w - 1) * 4], 215);
  int largest_step = 0;
  // Neighbouring columns of the first row differ by at most 2, so no sharp edge is left at the
  // middle.
  for (std::size_t x = 1; x < w; ++x) largest_step = std::max(largest_step, std::abs(f.rgba[x * 4] - f.rgba[(x - 1) * 4]));
  EXPECT_LE(largest_step, 2);
}

TEST(Compose, RowsGoToTheSinkOnceAndTheAlphaComesBackUnchanged) {
  const uint32_t w = 1288, h = 16;  // blur factor 8, odd row tails
  const auto picture = std::make_shared<const std::vector<uint8_t>>(random_bytes(std::size_t{w} * h * 4, 3));
  struct Case {
    BackgroundFill fill;
    std::size_t alpha_len;
    bool composited;
  };
  const std::size_t n = std::size_t{w} * h;
  // The first three cases blend. A matte one byte short, or a picture stated one row taller than
  // its bytes, makes compose return false and never call the sink.
  const Case cases[] = {
      {BackgroundFill::Blur{24}, n, true},
      {BackgroundFill::Color{{1, 2, 3}}, n, true},
      {BackgroundFill::Image{w, h, picture}, n, true},
      {BackgroundFill::Blur{24}, n - 1, false},                  // matte of the wrong length
      {BackgroundFill::Image{w, h + 1, picture}, n, false},      // picture shorter than its size
  };
  for (const Case& c : cases) {
    Frame f;
    f.width = w;
    f.height = h;
    f.rgba = random_bytes(n * 4, 5);
    f.alpha = random_bytes(c.alpha_len, 6);
    f.foreground = random_bytes(n * 3, 7);
    const std::vector<uint8_t> alpha = *f.alpha;
    const std::vector<uint8_t> before = f.rgba;
    std::vector<std::vector<uint8_t>> rows(h);
    std::vector<int> seen(h, 0);
    Compositor::Spent spent;
    // compose fills spent and hands each finished row of w*4 bytes, with its index, to the
    // callback.
    const bool done = Compositor{c.fill}.compose(f, &spent, [&](std::size_t y, const uint8_t* row) {
      ASSERT_LT(y, h);
      ++seen[y];  // each row is delivered by one thread only
      rows[y].assign(row, row + std::size_t{w} * 4);
    });
    EXPECT_EQ(done, c.composited);
    // The original matte comes back through spent in every case, even when no blend happened.
    EXPECT_EQ(spent.alpha, alpha);
    for (uint32_t y = 0; y < h; ++y) {
      EXPECT_EQ(seen[y], c.composited ? 1 : 0) << y;
      if (c.composited) {
        // Each delivered row equals the matching row of the final frame.
        EXPECT_TRUE(std::equal(rows[y].begin(), rows[y].end(), f.rgba.begin() + std::size_t{y} * w * 4)) << y;
      }
    }
    if (!c.composited) EXPECT_EQ(f.rgba, before);
  }
}

TEST(Compose, SameResultWithOneAndThreeWorkers) {
  for (const BackgroundFill& fill : {BackgroundFill{BackgroundFill::Blur{24}}, BackgroundFill{BackgroundFill::Color{{5, 6, 7}}}}) {
    // The frame is built inside the lambda so each worker count starts from the same bytes, since
    // compose overwrites rgba and drops the matte.
    const auto [one, three] = testing::with_one_and_three_workers([&] {
      Frame f;
      f.width = 1280;
      f.height = 720;
      f.rgba = random_bytes(std::size_t{1280} * 720 * 4, 9);
      f.alpha = random_bytes(std::size_t{1280} * 720, 10);
      f.foreground = random_bytes(std::size_t{1280} * 720 * 3, 11);
      Compositor{fill}.compose(f);
      return std::move(f.rgba);
    });
    EXPECT_EQ(one, three);
  }
}

TEST(MaskOverlay, TintTable) {
  struct Case { uint8_t matte; Rgb in; Rgb want; };
  // The tint t = ((255-matte)*140+127)/255 pulls red toward 255 and green and blue toward 0. Matte
  // 128 gives t = 17907/255 = 70, red (100*185+255*70+127)/255 = 143 and green (100*185+127)/255 =
  // 73. Matte 255 gives t = 0 and no change.
  for (const Case c : {Case{0, {0, 0, 0}, {140, 0, 0}}, Case{0, {255, 255, 255}, {255, 115, 115}},
                       Case{128, {100, 100, 100}, {143, 73, 73}}, Case{255, {12, 34, 56}, {12, 34, 56}}}) {
    Frame f = solid_frame(2, 1, c.in, 9);
    f.alpha = std::vector<uint8_t>(2, c.matte);
    f.foreground = std::vector<uint8_t>(6, 1);
    const Frame out = mask_overlay(f);
    EXPECT_EQ(pixel(out, 0), c.want) << int(c.matte);
    EXPECT_EQ(pixel(out, 1), c.want) << int(c.matte);
    // mask_overlay returns a new frame that keeps the fourth byte and has no matte or foreground.
    // The source frame is left as it was.
    EXPECT_EQ(out.rgba[3], 9);
    EXPECT_FALSE(out.alpha.has_value());
    EXPECT_FALSE(out.foreground.has_value());
    EXPECT_EQ(pixel(f, 0), c.in);  // the source frame keeps its picture and matte
    EXPECT_TRUE(f.alpha.has_value());
  }
}

TEST(MaskOverlay, EveryMatteAndColourValue) {
  // All 256 x 256 pairs, so both the four-pixel steps and the single-pixel tail meet them.
  Frame f;
  f.width = 256;
  f.height = 257;
  f.alpha.emplace();
  for (uint32_t a = 0; a < 256; ++a)
    for (uint32_t v = 0; v < 256; ++v) {
      // The fourth byte follows the matte here, so each expected pixel below must carry it over
      // unchanged.
      f.rgba.insert(f.rgba.end(), {uint8_t(v), uint8_t(255 - v), uint8_t(v), uint8_t(a)});
      f.alpha->push_back(uint8_t(a));
    }
  for (uint32_t v = 0; v < 255; ++v) {  // 255 more pixels with matte 77: the tail takes the last ones
    f.rgba.insert(f.rgba.end(), {uint8_t(v), uint8_t(v), uint8_t(v), 1});
    f.alpha->push_back(77);
  }
  const Frame out = mask_overlay(f);
  ASSERT_EQ(out.rgba.size(), f.rgba.size());
  for (std::size_t i = 0; i < f.alpha->size(); ++i) {
    // Recomputes the tint for every pixel with the rounding of the table above, adding 127 before
    // each division by 255.
    const uint32_t t = ((255 - (*f.alpha)[i]) * 140u + 127) / 255;
    const uint8_t* in = &f.rgba[i * 4];
    const uint8_t want[4] = {uint8_t((in[0] * (255 - t) + 255 * t + 127) / 255),
                             uint8_t((in[1] * (255 - t) + 127) / 255), uint8_t((in[2] * (255 - t) + 127) / 255),
                             in[3]};
    for (int c = 0; c < 4; ++c) ASSERT_EQ(out.rgba[i * 4 + c], want[c]) << "pixel " << i << " channel " << c;
  }
}

TEST(MaskOverlay, MatteOfWrongLengthLeavesCopyUntinted) {
  for (const std::optional<std::vector<uint8_t>>& matte :
       {std::optional<std::vector<uint8_t>>{}, std::optional{std::vector<uint8_t>(3, 0)},
        std::optional{std::vector<uint8_t>(5, 0)}}) {
    // Absent, 3 and 5 bytes all miss the 4 a 2x2 frame needs, so the result is a plain copy.
    Frame f = solid_frame(2, 2, {10, 20, 30});
    f.alpha = matte;
    const Frame out = mask_overlay(f);
    EXPECT_EQ(out.rgba, f.rgba);
    EXPECT_EQ(out.width, 2u);
    EXPECT_EQ(out.height, 2u);
  }
}

TEST(MaskOverlay, SameResultWithOneAndThreeWorkers) {
  Frame f;
  f.width = 320;
  f.height = 181;
  f.rgba = random_bytes(std::size_t{320} * 181 * 4, 4);
  // A random picture and matte make any difference between the two runs show up in the bytes.
  f.alpha = random_bytes(std::size_t{320} * 181, 5);
  const auto [one, three] = testing::with_one_and_three_workers([&] { return mask_overlay(f).rgba; });
  EXPECT_EQ(one, three);
}

}  // namespace
}  // namespace quorrel
