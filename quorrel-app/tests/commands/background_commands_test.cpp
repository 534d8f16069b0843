/*
 * Tests the background-picture commands through the command fixture. Each pick first queues an
 * answer for the file dialog on control and then calls pick_background_image. Three results are
 * then checked: the PNG stored under the data folder, the base64 JPEG thumbnail in the reply, and
 * the background held in SharedSettings. Helper functions build gradient pictures in each codec
 * and decode the thumbnail's data text. The fixture keeps a temporary folder for the source
 * pictures. Other cases cover failures that change nothing, one open dialog at a time, reuse of
 * the stored picture, the training-folder count, and the resize and base64 helpers on their own.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "quorrel/app/commands/background_image_path.hpp"
#include "quorrel/app/commands/background_picture.hpp"
#include "quorrel/core/image_codec.hpp"
#include "quorrel/settings/settings_file.hpp"
#include "quorrel/testing/flaky_folder.hpp"
#include "quorrel/testing/picture_files.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using testing::CommandsApp;
using testing::error_text;
using testing::json_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::bmp_of;
using testing::put_le;

// Red rises along x from 0 to 255, green along y, and blue stays at 90. Example for w=4: x=1 gives
// 85 and x=3 gives 255. max(1u, …) keeps a one-pixel side from dividing by zero.
std::vector<uint8_t> gradient(uint32_t w, uint32_t h, uint8_t alpha = 255) {
  std::vector<uint8_t> rgba(std::size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1u, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1u, h - 1));
      p[2] = 90;
      p[3] = alpha;
    }
  }
  return rgba;
}

// The same pixels encoded as each ImageKind, so every case feeds pick a real file of that format.
std::vector<uint8_t> encoded(ImageKind kind, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  switch (kind) {
    case ImageKind::Png:
      return encode_png(rgba, w, h, 4).value();
    case ImageKind::Jpeg: {
      JpegEncoder encoder;
      return encoder.encode(rgba, w, h, 4, 90).value();
    }
    case ImageKind::Webp:
      return testing::webp_of(rgba, w, h);
    case ImageKind::Bmp:
      return bmp_of(rgba, w, h);
  }
  return {};
}

// Takes 6 bits per character and emits a byte once 8 or more are held. It stops at the first
// character outside the alphabet, such as the '=' padding. Example: "YWI=" gives 'a' and 'b' and
// then stops. Older high bits drop out of bits but are never read again.
std::vector<uint8_t> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) break;
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

// The thumbnail's JPEG, decoded.
DecodedImage thumbnail_picture(const std::string& thumbnail) {
  // The thumbnail must arrive as a JPEG data address. Any other text fails the expectation and
  // gives an empty picture.
  constexpr std::string_view prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(thumbnail.starts_with(prefix)) << thumbnail.substr(0, 40);
  if (!thumbnail.starts_with(prefix)) return {};
  const auto bytes = base64_decode(std::string_view(thumbnail).substr(prefix.size()));
  auto picture = decode_image(bytes, ImageKind::Jpeg);
  EXPECT_TRUE(picture) << picture.error();
  return picture.value_or(DecodedImage{});
}

using Choice = decltype(BackgroundChoice{}.value);

class BackgroundCommands : public CommandsApp {
 protected:
  // The single place every pick is expected to store its copy, whatever the source format or name.
  fs::path stored() const { return data_dir() / "backgrounds" / "background.png"; }

  fs::path picture_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path file = pictures.path() / name;
    write_file(file, std::string(bytes.begin(), bytes.end()));
    return file;
  }

  // The queued answer is taken by the dialog that this call opens. nullopt stands for a cancelled
  // dialog.
  framework::InvokeResponse pick(std::optional<fs::path> file) {
    control->queue_file_answer(std::move(file));
    return call("pick_background_image");
  }

  BackgroundChoice background() { return handle->state<SharedSettings>().clone().background; }

  TempDir pictures;
};

TEST_F(BackgroundCommands, EachKindIsStoredAsRgbaPngAtMost1920WideWithItsThumbnail) {
  start();
  struct Case {
    const char* name;
    ImageKind kind;
    uint32_t width, height;
    uint32_t stored_width, stored_height;
    uint32_t thumb_width, thumb_height;
  };
  // Stored copies keep their size up to 1920 wide; 4000×3000 becomes 1920×1440. The thumbnails fit
  // 320×180 and keep their shape. Examples: 4000×3000 scales by 0.06 to 240×180; 100×50 grows by
  // 3.2 to 320×160; 1921×30 gives 320×5.
  const Case cases[] = {
      {"wide.jpg", ImageKind::Jpeg, 4000, 3000, 1920, 1440, 240, 180},
      {"small.png", ImageKind::Png, 100, 50, 100, 50, 320, 160},
      {"tall.webp", ImageKind::Webp, 80, 300, 80, 300, 48, 180},
      {"square.BMP", ImageKind::Bmp, 1000, 1000, 1000, 1000, 180, 180},
      {"edge.png", ImageKind::Png, 1920, 20, 1920, 20, 320, 3},
      {"over.png", ImageKind::Png, 1921, 30, 1920, 30, 320, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = picture_file(c.name, encoded(c.kind, gradient(c.width, c.height), c.width, c.height));
    const auto reply = json_of(pick(file));
    ASSERT_TRUE(reply && reply->is_object()) << (reply ? reply->dump() : "no JSON");
    EXPECT_EQ((*reply)["path"], stored().string());
    EXPECT_EQ(background().value, Choice(BackgroundChoice::Image{stored().string()}));

    const auto saved = decode_image_file(stored());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->width, c.stored_width);
    EXPECT_EQ(saved->height, c.stored_height);
    const auto thumb = thumbnail_picture((*reply)["thumbnail"].get<std::string>());
    EXPECT_EQ(thumb.width, c.thumb_width);
    EXPECT_EQ(thumb.height, c.thumb_height);
  }
  // Only the picture itself is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(stored().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(BackgroundCommands, TransparencyIsKeptInTheCopyAndIgnoredInTheThumbnail) {
  start();
  // Rows in the first half are fully transparent and the rest are half transparent.
  std::vector<uint8_t> rgba(320 * 180 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 200;
    rgba[i + 1] = 40;
    rgba[i + 2] = 10;
    rgba[i + 3] = i < rgba.size() / 2 ? 0 : 128;
  }
  const auto reply = json_of(pick(picture_file("clear.png", encode_png(rgba, 320, 180, 4).value())));
  ASSERT_TRUE(reply && reply->is_object());
  const auto saved = decode_image_file(stored());
  ASSERT_TRUE(saved);
  // The stored PNG keeps every RGBA byte, alpha included.
  EXPECT_EQ(saved->rgba, rgba);
  const auto thumb = thumbnail_picture((*reply)["thumbnail"].get<std::string>());
  ASSERT_EQ(thumb.width, 320u);
  // Row 40 lies in the transparent half. The thumbnail still shows the colour, within 6 for JPEG
  // loss.
  const uint8_t* middle = &thumb.rgba[(std::size_t{40} * 320 + 160) * 4];
  EXPECT_NEAR(middle[0], 200, 6);
  EXPECT_NEAR(middle[1], 40, 6);
  EXPECT_NEAR(middle[2], 10, 6);
}

TEST_F(BackgroundCommands, CancelledOrUnusablePicturesChangeNothing) {
  start();
  const auto before = background();
  // A cancelled dialog answers JSON null and changes nothing.
  EXPECT_EQ(json_of(pick(std::nullopt)), Json(nullptr));

  auto bomb = bmp_of(gradient(2, 2), 2, 2);
  // Offsets 18 and 22 are the width and height fields of the BMP header. Setting both to 100000
  // claims 10^10 pixels, past the 50-million limit in the expected text.
  put_le(bomb, 18, 100000, 4);
  put_le(bomb, 22, 100000, 4);
  JpegEncoder encoder;
  const auto jpeg = encoder.encode(gradient(8, 8), 8, 8, 4, 80).value();
  auto png = encode_png(gradient(64, 64), 64, 64, 4).value();
  // Cutting the PNG in half gives a file whose start looks valid but whose data ends early.
  png.resize(png.size() / 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error_start;
  };
  const Case cases[] = {
      {"bomb.bmp", bomb,
       "Bild konnte nicht geladen werden: Das Bild ist zu groß (höchstens 50 Millionen Bildpunkte)"},
      {"jpeg-data.png", jpeg, "Bild konnte nicht geladen werden: PNG"},
      {"cut-off.png", png, "Bild konnte nicht geladen werden: PNG"},
      {"notes.txt", {'h', 'i'}, "Bild konnte nicht geladen werden: unsupported picture type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = error_text(pick(picture_file(c.name, c.bytes)));
    EXPECT_TRUE(text.starts_with(c.error_start)) << text;
    // The error text must not include the file name, only the codec's own text.
    EXPECT_EQ(text.find(c.name), std::string::npos) << "the codec's text alone: " << text;
  }
  // A path with no file behind it also gives the load error without the name.
  const std::string gone = error_text(pick(pictures.path() / "gone.png"));
  EXPECT_TRUE(gone.starts_with("Bild konnte nicht geladen werden: ")) << gone;
  EXPECT_EQ(gone.find("gone.png"), std::string::npos) << gone;

  EXPECT_FALSE(fs::exists(stored()));
  EXPECT_EQ(background(), before);
  // The dialog offered the picture kinds under one filter.
  const auto requests = control->file_dialog_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().title, "Hintergrundbild auswählen");
  ASSERT_EQ(requests.front().filters.size(), 1u);
  EXPECT_EQ(requests.front().filters.front().name, "Bilder");
  EXPECT_EQ(requests.front().filters.front().extensions,
            (std::vector<std::string>{"png", "jpg", "jpeg", "webp", "bmp"}));
}

TEST_F(BackgroundCommands, AFailedWriteLeavesTheSettingsAndNoTemporaryFile) {
  start();
  const auto picture = picture_file("p.png", encode_png(gradient(40, 20), 40, 20, 4).value());
  call("set_background", Json{{"background", {{"blur", {{"radius_px", 7}}}}}});
  const auto before = background();
  // Something that is no file stands where the picture goes: it cannot be replaced.
  fs::create_directories(stored() / "in-the-way");
  const std::string text = error_text(pick(picture));
  EXPECT_FALSE(text.starts_with("<no error")) << text;
  EXPECT_EQ(background(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(stored().parent_path()), fs::directory_iterator()), 1);

  // "backgrounds" cannot be a folder: the platform's text, nothing changed.
  fs::remove_all(stored().parent_path());
  // The backgrounds folder is replaced by a plain file, so nothing can be created under it.
  write_file(stored().parent_path(), "a file");
  const std::string blocked = error_text(pick(picture));
  EXPECT_FALSE(blocked.starts_with("<no error")) << blocked;
  EXPECT_EQ(background(), before);
}

TEST_F(BackgroundCommands, APickRemovesWhatAnInterruptedSaveLeftOfItsOwnAndNothingElse) {
  start();
  const fs::path folder = stored().parent_path();
  // A folder and files whose names only share the prefix are kept. The test expects only the two
  // background.png.part-… files to be removed.
  fs::create_directories(folder / "background.png.part-folder");
  for (const char* name : {"background.png.part-81234567-0", "background.png.part-1"}) {
    write_file(folder / name, std::string(100'000, 'p'));
  }
  const std::vector<std::string> kept = {"background.png.partial", "other.png.part-1", "notes.txt"};
  for (const auto& name : kept) write_file(folder / name, "keep");

  ASSERT_TRUE(json_of(pick(picture_file("p.png", encode_png(gradient(40, 20), 40, 20, 4).value())))->is_object());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"background.png", "background.png.part-folder", "background.png.partial",
                                            "notes.txt", "other.png.part-1"}));
}

TEST_F(BackgroundCommands, OnlyOnePickAtATime) {
  start();
  // send leaves the call pending while the dialog stays open. get() then takes the reply after the
  // dialog is answered.
  auto first = send("pick_background_image");
  ASSERT_TRUE(control->wait_file_dialog());
  EXPECT_EQ(error_text(call("pick_background_image")), "Die Bildauswahl ist bereits geöffnet");
  ASSERT_TRUE(control->answer_file_dialog(std::nullopt));
  EXPECT_EQ(json_of(first.get()), Json(nullptr));
  // Closed: the next pick opens the dialog again.
  EXPECT_EQ(json_of(pick(std::nullopt)), Json(nullptr));
}

TEST_F(BackgroundCommands, TheStoredPictureCanBeChosenAgainUntilItIsGone) {
  start();
  // Before any pick, both commands answer null.
  EXPECT_EQ(json_of(call("get_background_thumbnail")), Json(nullptr));
  EXPECT_EQ(json_of(call("use_saved_background_image")), Json(nullptr));

  ASSERT_TRUE(json_of(pick(picture_file("p.png", encode_png(gradient(64, 36), 64, 36, 4).value())))->is_object());
  // Choosing a colour keeps the stored picture, so the thumbnail and its reuse stay available.
  call("set_background", Json{{"background", {{"color", {{"r", 1}, {"g", 2}, {"b", 3}}}}}});
  const auto thumbnail = json_of(call("get_background_thumbnail"));
  ASSERT_TRUE(thumbnail && thumbnail->is_string());
  EXPECT_EQ(thumbnail_picture(thumbnail->get<std::string>()).width, 320u);
  EXPECT_EQ(background().value, Choice(BackgroundChoice::Color{1, 2, 3}));

  // Reuse answers the same thumbnail text and makes the stored picture the background again, in
  // the settings file too.
  EXPECT_EQ(json_of(call("use_saved_background_image")), thumbnail);
  EXPECT_EQ(background().value, Choice(BackgroundChoice::Image{stored().string()}));
  const auto file = read_file(settings_file());
  EXPECT_NE(file.find("\"image\""), std::string::npos) << file;

  call("set_background", Json{{"background", {{"blur", {{"radius_px", 5}}}}}});
  // Once the file is gone, both commands answer null and the blur choice stays.
  fs::remove(stored());
  EXPECT_EQ(json_of(call("get_background_thumbnail")), Json(nullptr));
  EXPECT_EQ(json_of(call("use_saved_background_image")), Json(nullptr));
  EXPECT_EQ(background().value, Choice(BackgroundChoice::Blur{5}));
}

TEST_F(BackgroundCommands, TrainingInfoCountsEveryEntryOfTheFolder) {
  start();
  const fs::path training = data_dir() / "training";
  auto info = json_of(call("get_training_info"));
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (Json{{"enabled", false}, {"count", 0}, {"folder", training.string()}}));
  EXPECT_FALSE(fs::exists(training));

  fs::create_directories(training / "sub");
  // Five files plus the folder sub give 6: folders count as entries too.
  for (int i = 0; i < 5; ++i) write_file(training / ("f" + std::to_string(i) + ".jpg"), "x");
  call("set_collect_training", Json{{"enabled", true}});
  info = json_of(call("get_training_info"));
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (Json{{"enabled", true}, {"count", 6}, {"folder", training.string()}}));
}

#if defined(__linux__)
TEST_F(BackgroundCommands, TrainingInfoCountsOnPastAnEntryThatFailedToBeRead) {
  start();
  // Seven entries read three at a time; reading the second three fails once.
  testing::FlakyFolder training(data_dir() / "training", 7, 3, 1);
  if (!training.mounted()) GTEST_SKIP() << "mounting a FUSE folder needs privileges";
  const auto info = json_of(call("get_training_info"));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["count"], 7);
  EXPECT_EQ(training.failed_reads(), 1u);
}
#endif

TEST(BackgroundPicture, AreaAveragingKeepsTheMeanAndBase64PadsAsStandard) {
  DecodedImage checker{std::vector<uint8_t>(4 * 4 * 4), 4, 4};
  for (std::size_t i = 0; i < 16; ++i) {
    // A checkerboard: pixel (0,0) is 0, (1,0) is 200, (1,1) is 0. Each 2×2 block of the half-size
    // picture averages two of each, giving 100.
    const uint8_t v = ((i % 4) + (i / 4)) % 2 == 0 ? 0 : 200;
    checker.rgba[i * 4] = checker.rgba[i * 4 + 1] = checker.rgba[i * 4 + 2] = v;
    checker.rgba[i * 4 + 3] = 255;
  }
  const auto half = resize_area(checker, 2, 2);
  for (std::size_t i = 0; i < half.rgba.size(); i += 4) EXPECT_EQ(half.rgba[i], 100);
  // Enlarging by 3: every target pixel lies in one source pixel.
  const auto big = resize_area(checker, 12, 12);
  EXPECT_EQ(big.rgba[0], 0);
  // Target pixel 3 of row 0 lies in source pixel (1,0), which is 200. Target (3,3) lies in source
  // (1,1), which is 0.
  EXPECT_EQ(big.rgba[3 * 4], 200);
  EXPECT_EQ(big.rgba[(3 * 12 + 3) * 4], 0);

  // A flat picture stays flat through the Lanczos filter's negative lobes.
  DecodedImage flat{std::vector<uint8_t>(50 * 30 * 4, 77), 50, 30};
  const auto scaled = resize_lanczos3(flat, 17, 11);
  for (uint8_t v : scaled.rgba) ASSERT_EQ(v, 77);

  const std::string text = "Quorrel";
  auto b64 = [](std::string_view s) { return base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); };
  // Seven bytes leave one over a multiple of three, so two '=' are appended. "ab" needs one and
  // "abc" none.
  EXPECT_EQ(b64(text), "UXVvcnJlbA==");
  EXPECT_EQ(b64("ab"), "YWI=");
  EXPECT_EQ(b64("abc"), "YWJj");
  EXPECT_EQ(b64(""), "");
  const uint8_t high[] = {0xFB, 0xFF};
  // 0xFB 0xFF exercise the two highest alphabet values, '+' and '/'.
  EXPECT_EQ(base64_encode(high), "+/8=");
}

}  // namespace
}  // namespace quorrel
