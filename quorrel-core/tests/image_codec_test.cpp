/*
 * Tests decoding of PNG, JPEG, WebP and BMP bytes into RGBA, PNG and JPEG encoding, picking a kind
 * from a file extension, and reading and writing image files. The helpers build small pictures and
 * encode them with the codec itself or the testing builders, so each decode can be compared with
 * the exact RGBA that made the bytes. Lossless kinds must come back byte for byte, while JPEG only
 * has to stay within a small per-byte difference. Bad sizes, truncated or foreign bytes, headers
 * claiming too many pixels, and paths that are not regular files must all give errors, and some
 * error texts are checked by substring.
 */
#include "quorrel/core/image_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "quorrel/testing/picture_files.hpp"
#include "quorrel/testing/pixels.hpp"
#include "quorrel/testing/temp_dir.hpp"

namespace quorrel {
namespace {

using testing::bmp_of;
using testing::put_le;
using testing::TempDir;
using testing::webp_of;

// A small picture with distinct pixels: a gradient in red and green, blue by row parity.
std::vector<uint8_t> gradient_rgba(uint32_t w, uint32_t h, uint8_t alpha = 255) {
  // Sized as a size_t product so w * h * 4 is not computed in 32 bits.
  std::vector<uint8_t> px(std::size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      // Red spans 0 at the first column to 255 at the last (w = 7, x = 3 gives 765 / 6 = 127), so
      // w and h must be at least 2 because the divisors are w - 1 and h - 1.
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = (y % 2) ? 200 : 40;
      p[3] = alpha;
    }
  }
  return px;
}

std::vector<uint8_t> solid_rgba(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  return testing::solid_frame(w, h, r, g, b).rgba;
}

// A failed encode records a non-fatal failure with the codec's message and returns an empty
// vector, so the decode that follows fails too and the helper does not abort the test.
std::vector<uint8_t> png_of(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  auto png = encode_png(rgba, w, h, 4);
  EXPECT_TRUE(png.has_value()) << png.error();
  return png.value_or(std::vector<uint8_t>{});
}

// Makes a new encoder on each call and uses quality 95 unless told otherwise.
std::vector<uint8_t> jpeg_of(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, int quality = 95) {
  JpegEncoder encoder;
  auto jpeg = encoder.encode(rgba, w, h, 4, quality);
  EXPECT_TRUE(jpeg.has_value()) << jpeg.error();
  return jpeg.value_or(std::vector<uint8_t>{});
}

// Compares only up to the shorter length, so a size mismatch is not caught here; {10, 200} against
// {13, 190} gives 10. The bytes are promoted to int before subtracting, so negative differences
// reach std::abs intact.
int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST(ImageCodec, LosslessKindsRoundTripExactly) {
  const uint32_t w = 7, h = 5;  // odd sizes catch stride and padding mistakes
  const auto rgba = gradient_rgba(w, h);
  struct Case {
    const char* name;
    ImageKind kind;
    std::vector<uint8_t> bytes;
  };
  // The same gradient goes through each lossless encoder, and the decode must return its width,
  // height and every RGBA byte unchanged.
  for (const Case& c : {Case{"png", ImageKind::Png, png_of(rgba, w, h)},
                        Case{"webp", ImageKind::Webp, webp_of(rgba, w, h)},
                        Case{"bmp", ImageKind::Bmp, bmp_of(rgba, w, h)}}) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.bytes, c.kind);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, w);
    EXPECT_EQ(image->height, h);
    EXPECT_EQ(image->rgba, rgba);
  }
}

TEST(ImageCodec, PngKeepsAlphaAndWritesGreyAndRgb) {
  // Alpha 90 instead of 255 shows that the PNG path carries the alpha byte through unchanged.
  const auto rgba = gradient_rgba(4, 3, 90);
  auto back = decode_image(png_of(rgba, 4, 3), ImageKind::Png);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->rgba, rgba);

  const std::vector<uint8_t> grey{0, 50, 100, 255};
  // One-channel input: on decode each grey value becomes R = G = B with alpha 255.
  auto grey_png = encode_png(grey, 2, 2, 1);
  ASSERT_TRUE(grey_png.has_value());
  auto grey_back = decode_image(*grey_png, ImageKind::Png);
  ASSERT_TRUE(grey_back.has_value());
  EXPECT_EQ(grey_back->rgba, (std::vector<uint8_t>{0, 0, 0, 255, 50, 50, 50, 255, 100, 100, 100, 255, 255, 255, 255, 255}));

  const std::vector<uint8_t> rgb{1, 2, 3, 4, 5, 6};
  // Three-channel input: decoding adds alpha 255 after each RGB triple.
  auto rgb_png = encode_png(rgb, 2, 1, 3);
  ASSERT_TRUE(rgb_png.has_value());
  auto rgb_back = decode_image(*rgb_png, ImageKind::Png);
  ASSERT_TRUE(rgb_back.has_value());
  EXPECT_EQ(rgb_back->rgba, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST(ImageCodec, JpegRoundTripsCloselyAndEncoderIsReusable) {
  JpegEncoder encoder;
  // The reused handle must serve pictures of different sizes and channel counts in turn.
  for (auto [w, h] : {std::pair{64u, 48u}, std::pair{640u, 360u}, std::pair{16u, 16u}}) {
    const auto rgba = solid_rgba(w, h, 200, 100, 30);
    auto jpeg = encoder.encode(rgba, w, h, 4, 90);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    // Every output must start with the JPEG start-of-image marker FF D8.
    ASSERT_GE(jpeg->size(), 2u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    auto back = decode_image(*jpeg, ImageKind::Jpeg);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    // A solid colour compresses with little error, so no byte may drift by more than 3.
    EXPECT_LE(max_difference(back->rgba, rgba), 3);
  }
  // A three-channel picture after the four-channel ones checks that the same encoder also handles
  // a change in channel count.
  std::vector<uint8_t> rgb(8 * 8 * 3, 128);
  auto jpeg = encoder.encode(rgb, 8, 8, 3, 75);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  auto back = decode_image(*jpeg, ImageKind::Jpeg);
  ASSERT_TRUE(back.has_value());
  // The reference is all 128, including alpha, so the alpha bytes (255) differ by 127. The bound
  // therefore only limits the colour bytes loosely, and the next two lines check alpha and the
  // first red value exactly.
  EXPECT_LE(max_difference(back->rgba, std::vector<uint8_t>(8 * 8 * 4, 128)), 127);  // alpha is 255
  EXPECT_EQ(back->rgba[3], 255);
  EXPECT_NEAR(back->rgba[0], 128, 2);
}

TEST(ImageCodec, EncodersRefuseBadInput) {
  JpegEncoder encoder;
  const std::vector<uint8_t> four(4 * 4 * 4, 0);
  // Quality 0 and 101 are both refused.
  EXPECT_FALSE(encoder.encode(four, 4, 4, 4, 0).has_value());
  EXPECT_FALSE(encoder.encode(four, 4, 4, 4, 101).has_value());
  // 5 × 4 × 4 needs 80 bytes, but the buffer holds 64.
  EXPECT_FALSE(encoder.encode(four, 5, 4, 4, 75).has_value());  // buffer too small
  EXPECT_FALSE(encoder.encode(four, 4, 4, 2, 75).has_value());
  EXPECT_FALSE(encoder.encode({}, 0, 0, 4, 75).has_value());
  // Refused even though the 64 bytes are more than the 48 that 4 × 4 × 3 needs.
  EXPECT_FALSE(encode_png(four, 4, 4, 3).has_value());
  EXPECT_FALSE(encode_png(four, 4, 4, 2).has_value());
}

// Pictures whose header claims more pixels than allowed are refused from the header alone.
TEST(ImageCodec, PixelLimitIsCheckedFromTheHeader) {
  const auto rgba = gradient_rgba(10, 10);
  for (auto [name, kind, bytes] : {std::tuple{"png", ImageKind::Png, png_of(rgba, 10, 10)},
                                   std::tuple{"jpeg", ImageKind::Jpeg, jpeg_of(rgba, 10, 10)},
                                   std::tuple{"webp", ImageKind::Webp, webp_of(rgba, 10, 10)},
                                   std::tuple{"bmp", ImageKind::Bmp, bmp_of(rgba, 10, 10)}}) {
    SCOPED_TRACE(name);
    // 10 × 10 is exactly 100 pixels: a limit of 100 decodes and 99 is refused, so a picture equal
    // to the limit is allowed.
    EXPECT_TRUE(decode_image(bytes, kind, 100).has_value());
    auto refused = decode_image(bytes, kind, 99);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("larger than the limit"), std::string::npos) << refused.error();
  }
}

TEST(ImageCodec, SmallFilesClaimingHugePicturesAreRefused) {
  // A JPEG whose frame header claims 60000×60000 pixels.
  auto jpeg = jpeg_of(gradient_rgba(16, 16), 16, 16);
  bool patched = false;
  // Looks for a baseline (FFC0) or progressive (FFC2) frame marker. After the marker come two
  // length bytes and one precision byte, so the big-endian height sits at i+5..i+6 and the width
  // at i+7..i+8. The i + 8 bound keeps all four patched bytes inside the buffer.
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = 0xEA, jpeg[i + 6] = 0x60;  // height
      jpeg[i + 7] = 0xEA, jpeg[i + 8] = 0x60;  // width
      patched = true;
      break;
    }
  }
  // The test is only meaningful if a frame header was found and patched.
  ASSERT_TRUE(patched);
  auto refused_jpeg = decode_image(jpeg, ImageKind::Jpeg);
  ASSERT_FALSE(refused_jpeg.has_value());
  // The error text names the claimed size as width x height.
  EXPECT_NE(refused_jpeg.error().find("60000x60000"), std::string::npos) << refused_jpeg.error();

  // A BMP header claiming 100000×100000 pixels over a few bytes of data.
  auto bmp = bmp_of(gradient_rgba(2, 2), 2, 2);
  // Offsets 18 and 22 are the width and height fields of the BMP info header, written as 4-byte
  // little-endian values.
  put_le(bmp, 18, 100000, 4);
  put_le(bmp, 22, 100000, 4);
  EXPECT_FALSE(decode_image(bmp, ImageKind::Bmp).has_value());
}

TEST(ImageCodec, TruncatedCorruptAndMismatchedInputGiveErrors) {
  const auto rgba = gradient_rgba(32, 24);
  const std::vector<uint8_t> garbage = testing::random_bytes(500, 7);
  for (auto [name, kind, bytes] : {std::tuple{"png", ImageKind::Png, png_of(rgba, 32, 24)},
                                   std::tuple{"jpeg", ImageKind::Jpeg, jpeg_of(rgba, 32, 24)},
                                   std::tuple{"webp", ImageKind::Webp, webp_of(rgba, 32, 24)},
                                   std::tuple{"bmp", ImageKind::Bmp, bmp_of(rgba, 32, 24)}}) {
    SCOPED_TRACE(name);
    // Keeps the first half of each encoded file, which cuts the pixel data short.
    const std::vector<uint8_t> half(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    auto truncated = decode_image(half, kind);
    ASSERT_FALSE(truncated.has_value());
    EXPECT_FALSE(truncated.error().empty());
    EXPECT_FALSE(decode_image(garbage, kind).has_value());
    EXPECT_FALSE(decode_image({}, kind).has_value());
    // Eight bytes cover at most a signature or the start of a header, never a full picture.
    const std::vector<uint8_t> header_only(bytes.begin(), bytes.begin() + 8);
    EXPECT_FALSE(decode_image(header_only, kind).has_value());
  }
  // The bytes of one kind are not taken for another.
  EXPECT_FALSE(decode_image(png_of(rgba, 32, 24), ImageKind::Bmp).has_value());
  EXPECT_FALSE(decode_image(png_of(rgba, 32, 24), ImageKind::Jpeg).has_value());
  EXPECT_FALSE(decode_image(bmp_of(rgba, 32, 24), ImageKind::Png).has_value());
}

TEST(ImageCodec, KindFollowsTheExtension) {
  struct Case {
    const char* path;
    std::optional<ImageKind> kind;
  };
  // The extension is matched without regard to case, and only the last one counts: "g.png.txt" has
  // none, and a bare "png" with no dot has none either. Both jpg and jpeg map to Jpeg.
  for (const Case& c : {Case{"a.png", ImageKind::Png}, Case{"B.PNG", ImageKind::Png}, Case{"c.jpg", ImageKind::Jpeg},
                        Case{"d.JPEG", ImageKind::Jpeg}, Case{"/x/y.webp", ImageKind::Webp},
                        Case{"e.Bmp", ImageKind::Bmp}, Case{"f.gif", std::nullopt}, Case{"png", std::nullopt},
                        Case{"g.png.txt", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(image_kind_from_path(c.path), c.kind) << c.path;
  }
}

TEST(ImageCodec, DecodeFileReadsOnlyRegularFilesOfBoundedSize) {
  TempDir dir;
  const auto rgba = gradient_rgba(3, 3);
  const auto png = png_of(rgba, 3, 3);
  // An upper-case extension on disk is still accepted.
  testing::write_file(dir.path() / "pic.PNG", std::string(png.begin(), png.end()));
  auto ok = decode_image_file(dir.path() / "pic.PNG");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->rgba, rgba);

  // A directory with an image extension fails on its file type, not its name.
  std::filesystem::create_directory(dir.path() / "folder.png");
  auto folder = decode_image_file(dir.path() / "folder.png");
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().find("not a regular file"), std::string::npos);

  EXPECT_FALSE(decode_image_file(dir.path() / "missing.png").has_value());
  testing::write_file(dir.path() / "notes.txt", "hello");
  // The .txt extension is refused, while text.png below is refused by its contents.
  EXPECT_FALSE(decode_image_file(dir.path() / "notes.txt").has_value());
  testing::write_file(dir.path() / "text.png", "hello");
  EXPECT_FALSE(decode_image_file(dir.path() / "text.png").has_value());

  // A sparse file past the cap is refused without being read.
  { std::ofstream(dir.path() / "huge.png"); }
  // resize_file grows the file to one byte past the cap. The "larger than" error shows the size is
  // checked before any reading.
  std::filesystem::resize_file(dir.path() / "huge.png", kMaxImageFileBytes + 1);
  auto huge = decode_image_file(dir.path() / "huge.png");
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().find("larger than"), std::string::npos) << huge.error();
}

TEST(ImageCodec, WritePngFileReportsFailure) {
  TempDir dir;
  const auto rgba = gradient_rgba(2, 2);
  ASSERT_TRUE(write_png_file(dir.path() / "out.png", rgba, 2, 2, 4).has_value());
  auto back = decode_image_file(dir.path() / "out.png");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rgba, rgba);
  // A missing parent directory must come back as an error value.
  EXPECT_FALSE(write_png_file(dir.path() / "no-such-folder" / "out.png", rgba, 2, 2, 4).has_value());
}

}  // namespace
}  // namespace quorrel
