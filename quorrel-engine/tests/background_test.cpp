/*
 * Tests BackgroundCache and composite_background. Pictures are scaled to 1280 wide, cropped once
 * per output size and shared by pointer between frames, and a changed file time reloads the
 * picture. Missing or unusable files fall back to the blur, with a log line only for files refused
 * on purpose. Only frames carrying a matte are composited.
 */
#include "quorrel/engine/background.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <variant>

#include "frame_pipeline_support.hpp"
#include "quorrel/core/image_codec.hpp"
#include "quorrel/testing/pixels.hpp"
#include "quorrel/testing/temp_dir.hpp"

namespace quorrel {
namespace {

using testing::LogCapture;
using testing::TempDir;

void write_png(const std::filesystem::path& path, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  const Frame f = testing::solid_frame(w, h, r, g, b);
  ASSERT_TRUE(write_png_file(path, f.rgba, w, h, 4));
}

BackgroundChoice image_choice(const std::filesystem::path& path) {
  BackgroundChoice choice;
  choice.value = BackgroundChoice::Image{path.string()};
  return choice;
}

// A blur with kFallbackBlurRadius is what the cache gives when the picture can't be used; other
// blurs don't count.
bool is_fallback_blur(const BackgroundFill& fill) {
  const auto* blur = std::get_if<BackgroundFill::Blur>(&fill.kind);
  return blur != nullptr && blur->radius == kFallbackBlurRadius;
}

// Bitwise CRC-32 as PNG chunks carry it, so the patched header below still passes the decoder's
// check.
uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const uint8_t byte : bytes) {
    crc ^= byte;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // folded in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers big-endian, most significant byte first.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

TEST(BackgroundPicture, LargePictureIsKeptWithin1280AndCroppedOncePerOutputSize) {
  TempDir dir;
  const auto path = dir.path() / "wide.png";
  write_png(path, 4000, 3000, 10, 200, 30);
  BackgroundCache cache;

  const auto fill = cache.fill_for(image_choice(path), 1280, 720);
  ASSERT_TRUE(cache.picture());
  EXPECT_EQ(cache.picture()->width, 1280u);
  // Scaling 4000 × 3000 to 1280 wide keeps its 4:3 shape: 3000 × 1280 / 4000 = 960.
  EXPECT_EQ(cache.picture()->height, 960u);
  const auto* image = std::get_if<BackgroundFill::Image>(&fill.kind);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 1280u);
  EXPECT_EQ(image->height, 720u);
  ASSERT_EQ(image->rgba->size(), 1280u * 720 * 4);
  // Byte 1 of the first pixel is green, 200 as written.
  EXPECT_EQ((*image->rgba)[1], 200);

  // Later frames share the same bytes; the preview size gets its own entry.
  const auto again = cache.fill_for(image_choice(path), 1280, 720);
  EXPECT_EQ(std::get<BackgroundFill::Image>(again.kind).rgba, image->rgba);
  const auto small = cache.fill_for(image_choice(path), 640, 360);
  EXPECT_EQ(std::get<BackgroundFill::Image>(small.kind).rgba->size(), 640u * 360 * 4);
  // Three fills at two sizes still read the file only once.
  EXPECT_EQ(cache.loads(), 1u);
}

TEST(BackgroundPicture, PictureOfTheOutputSizeIsSharedNotCopied) {
  TempDir dir;
  const auto path = dir.path() / "hd.png";
  write_png(path, 1280, 720, 1, 2, 3);
  BackgroundCache cache;
  const auto fill = cache.fill_for(image_choice(path), 1280, 720);
  ASSERT_TRUE(cache.picture());
  EXPECT_EQ(std::get<BackgroundFill::Image>(fill.kind).rgba, cache.picture()->rgba);
}

TEST(BackgroundPicture, SmallPictureIsEnlargedToFit) {
  TempDir dir;
  const auto path = dir.path() / "tiny.png";
  write_png(path, 3, 2, 1, 2, 3);
  ASSERT_TRUE(load_background_picture(path));
  const auto picture = *load_background_picture(path);
  EXPECT_EQ(picture.width, 1280u);
  EXPECT_EQ(picture.height, 853u);  // 2 × 1280/3 = 853.3
}

TEST(BackgroundPicture, ChangedTimeReloadsDeletedFileFallsBackToBlurAndBackAgain) {
  TempDir dir;
  const auto path = dir.path() / "bg.png";
  write_png(path, 64, 36, 100, 0, 0);
  BackgroundCache cache;
  const auto first = std::get<BackgroundFill::Image>(cache.fill_for(image_choice(path), 640, 360).kind).rgba;
  EXPECT_EQ((*first)[0], 100);

  // Same path, new picture and a new time: noticed at the next frame.
  write_png(path, 64, 36, 0, 0, 250);
  // The time is moved 5 s ahead so the reload does not depend on the two writes getting different
  // stored times.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  const auto second = std::get<BackgroundFill::Image>(cache.fill_for(image_choice(path), 640, 360).kind).rgba;
  EXPECT_EQ((*second)[2], 250);
  EXPECT_EQ(cache.loads(), 2u);

  // Switching to a colour and back to the unchanged file reuses everything.
  BackgroundChoice colour;
  colour.value = BackgroundChoice::Color{1, 2, 3};
  EXPECT_TRUE(std::holds_alternative<BackgroundFill::Color>(cache.fill_for(colour, 640, 360).kind));
  EXPECT_EQ(std::get<BackgroundFill::Image>(cache.fill_for(image_choice(path), 640, 360).kind).rgba, second);
  EXPECT_EQ(cache.loads(), 2u);

  std::filesystem::remove(path);
  EXPECT_TRUE(is_fallback_blur(cache.fill_for(image_choice(path), 640, 360)));
  EXPECT_TRUE(is_fallback_blur(cache.fill_for(image_choice(path), 640, 360)));
  EXPECT_EQ(cache.loads(), 2u);  // a missing file is not read

  write_png(path, 64, 36, 7, 7, 7);
  // Once the file is back, the next frame loads it again instead of keeping the blur.
  EXPECT_TRUE(std::holds_alternative<BackgroundFill::Image>(cache.fill_for(image_choice(path), 640, 360).kind));
}

TEST(BackgroundPicture, UnusablePathsGiveBlur24SilentlyUnlessRefusedOnPurpose) {
  TempDir dir;
  const auto text = dir.path() / "notes.txt";
  testing::write_file(text, "hello");
  const auto fake_png = dir.path() / "fake.png";
  testing::write_file(fake_png, "not a picture at all");
  const auto folder = dir.path() / "folder.png";
  std::filesystem::create_directories(folder);

  // A PNG whose header claims 20000 × 20000 pixels: refused before decoding.
  const auto bomb = dir.path() / "bomb.png";
  {
    auto png = encode_png(std::vector<uint8_t>(4, 0), 1, 1, 4);
    ASSERT_TRUE(png);
    auto& b = *png;
    put_be32(&b[16], 20000);  // IHDR width and height follow the 8-byte signature and chunk head
    put_be32(&b[20], 20000);
    // The CRC covers the chunk type and its 13 data bytes, bytes 12 to 28, and is stored at 29
    // just after them.
    put_be32(&b[29], crc32(std::span<const uint8_t>(b).subspan(12, 17)));
    testing::write_file(bomb, std::string(b.begin(), b.end()));
  }

  struct Case {
    std::filesystem::path path;
    std::size_t log_lines;
  };
  // The text file and the fake PNG stay silent; the folder and the oversized header each log one
  // refusal over three frames, not one per frame.
  for (const auto& [path, log_lines] : {Case{text, 0}, Case{fake_png, 0}, Case{folder, 1}, Case{bomb, 1}}) {
    SCOPED_TRACE(path.filename().string());
    LogCapture log;
    BackgroundCache cache;
    for (int frame = 0; frame < 3; ++frame) EXPECT_TRUE(is_fallback_blur(cache.fill_for(image_choice(path), 640, 360)));
    const auto lines = log.lines_starting("Hintergrundbild abgelehnt: ");
    EXPECT_EQ(lines.size(), log_lines) << ::testing::PrintToString(log.lines());
  }
}

TEST(CompositeBackground, OnlyFramesWithAMatteAreComposited) {
  BackgroundCache cache;
  BackgroundChoice colour;
  colour.value = BackgroundChoice::Color{0, 0, 255};

  Frame camera = testing::solid_frame(8, 4, 200, 100, 50);
  const auto before = camera.rgba;
  composite_background(cache, colour, camera);
  // Without alpha the frame is left as the camera gave it.
  EXPECT_EQ(camera.rgba, before);

  Frame matted = testing::solid_frame(8, 4, 200, 100, 50);
  // An all-zero matte makes every pixel background, so the first pixel becomes the chosen blue 0,
  // 0, 255.
  matted.alpha = std::vector<uint8_t>(32, 0);
  composite_background(cache, colour, matted);
  EXPECT_EQ(matted.rgba[0], 0);
  EXPECT_EQ(matted.rgba[2], 255);
  EXPECT_FALSE(matted.alpha);  // the compositor took it
}

}  // namespace
}  // namespace quorrel
