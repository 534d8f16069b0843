/*
 * Tests the pure mode and format helpers against the simulated media types. collect_modes merges
 * native formats into capture modes and sorts them. pick_default_mode and pick_native_format
 * choose among them. The subtype helpers name and rank the types. The description helpers build
 * the text that records what was chosen. Cases cover rates that are NaN or infinite and areas
 * beyond 32 bits.
 */
#include "quorrel/capture/camera_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorrel/capture/sim_media_platform.hpp"

namespace quorrel {
namespace {

using media::fourcc_guid;
using media::make_fourcc;

// A null fourcc leaves the subtype empty, which simulates a type whose subtype cannot be read.
NativeFormat nf(uint32_t w, uint32_t h, float fps, const char* fourcc) {
  std::optional<media::Guid> subtype;
  if (fourcc) subtype = fourcc_guid(make_fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]));
  return NativeFormat{w, h, fps, media::sim_media_type(subtype)};
}

// The fold expression pushes the arguments in call order, so list indices match argument
// positions.
template <class... F>
std::vector<NativeFormat> natives(F&&... f) {
  std::vector<NativeFormat> v;
  (v.push_back(std::move(f)), ...);
  return v;
}

TEST(CameraFormat, CollectModesKeepsFirstRateWithinHalfAFrame) {
  // 29.97 lies within half a frame of 30, so the two merge and the first seen (30) is kept.
  EXPECT_EQ(collect_modes(natives(nf(1920, 1080, 30.0f, "MJPG"), nf(1920, 1080, 29.97f, "YUY2"))),
            (std::vector<CaptureMode>{{1920, 1080, 30.0f}}));
  // 29.4 and 30 differ by 0.6, which is more than half a frame, so both stay, with the higher rate
  // first.
  EXPECT_EQ(collect_modes(natives(nf(1280, 720, 29.4f, "MJPG"), nf(1280, 720, 30.0f, "MJPG"))),
            (std::vector<CaptureMode>{{1280, 720, 30.0f}, {1280, 720, 29.4f}}));
  // Sorted by area, then rate; a small mode seen first still ends last.
  EXPECT_EQ(collect_modes(natives(nf(640, 480, 30, "YUY2"), nf(1920, 1080, 30, "MJPG"), nf(1280, 720, 60, "MJPG"))),
            (std::vector<CaptureMode>{{1920, 1080, 30}, {1280, 720, 60}, {640, 480, 30}}));
}

// In the first case 1920x1080@30 is expected over both the same size at 60 and the larger
// 3840x2160. A list with only 15 and 23.9 fps entries, or only sizes above 1080 rows, yields no
// default.
TEST(CameraFormat, DefaultModeTable) {
  struct Case {
    std::vector<CaptureMode> modes;
    std::optional<CaptureMode> expected;
  };
  const Case cases[] = {
      {{{3840, 2160, 30}, {1920, 1080, 60}, {1920, 1080, 30}, {1280, 720, 30}}, CaptureMode{1920, 1080, 30}},
      {{{1920, 1080, 15}, {640, 480, 30}}, CaptureMode{640, 480, 30}},
      {{{1920, 1080, 15}, {1280, 720, 23.9f}}, std::nullopt},
      {{{3840, 2160, 30}, {2560, 1440, 60}}, std::nullopt},
      {{}, std::nullopt},
      // Same whole rate: the later one wins.
      {{{1280, 720, 30.7f}, {1280, 720, 30.2f}}, CaptureMode{1280, 720, 30.2f}},
      {{{1280, 720, std::numeric_limits<float>::quiet_NaN()}, {640, 480, 24.0f}}, CaptureMode{640, 480, 24.0f}},
      {{{1280, 720, std::numeric_limits<float>::infinity()}, {1280, 720, 1e12f}}, CaptureMode{1280, 720, 1e12f}},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_default_mode(c.modes), c.expected);
}

TEST(CameraFormat, SortIsStableAndTotalWithNotANumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two NaN entries and one 30 and one 60 of the same 640x480 size check both the rate order and
  // stability.
  std::vector<CaptureMode> modes{{640, 480, nan}, {640, 480, 30}, {1280, 720, 30}, {640, 480, 60}, {640, 480, nan},
                                 {320, 240, 30}};
  sort_modes(modes);
  ASSERT_EQ(modes.size(), 6u);
  EXPECT_EQ(modes[0], (CaptureMode{1280, 720, 30}));
  EXPECT_EQ(modes[1], (CaptureMode{640, 480, 60}));
  EXPECT_EQ(modes[2], (CaptureMode{640, 480, 30}));
  // NaN rates sort after numeric rates of the same size, and the two NaN entries keep their
  // relative place.
  EXPECT_TRUE(std::isnan(modes[3].fps) && std::isnan(modes[4].fps));
  EXPECT_EQ(modes[5], (CaptureMode{320, 240, 30}));
  // Rates that are not numbers never merge, and the list still sorts.
  EXPECT_EQ(collect_modes(natives(nf(640, 480, nan, "YUY2"), nf(640, 480, nan, "YUY2"))).size(), 2u);
}

TEST(CameraFormat, AreaDoesNotWrapAround) {
  // 65536 x 65536 is 0 in 32 bits; it is still the largest mode.
  std::vector<CaptureMode> modes{{640, 480, 30}, {65536, 65536, 30}};
  sort_modes(modes);
  EXPECT_EQ(modes[0], (CaptureMode{65536, 65536, 30}));
  // 3976822 x 1080 is 4294967760, which is 464 after 32-bit wrap. A wrapped area would therefore
  // lose to 1920x1080.
  EXPECT_EQ(pick_default_mode({{3976822, 1080, 30}, {1920, 1080, 30}}), (CaptureMode{3976822, 1080, 30}));
}

TEST(CameraFormat, NativeChoiceTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<float, const char*>> formats;  // all 1280x720
    float target_fps;
    int expected;  // index
  };
  // The order of choice is distance to the target rate first, then the lower subtype rank, then
  // the earlier entry.
  const Case cases[] = {
      {"equal distance, lower rank", {{30, "YUY2"}, {30, "MJPG"}}, 30, 1},
      {"distance before rank", {{30, "YUY2"}, {15, "MJPG"}}, 30, 0},
      {"unreadable subtype ranks 3", {{30, nullptr}, {30, "NV12"}}, 30, 1},
      {"first of equals", {{30, "MJPG"}, {30, "MJPG"}}, 30, 0},
      {"single precision distances 3 and 496", {{25, "NV12"}, {30, "YUY2"}}, 29.97f, 1},
      {"H264 before other subtypes", {{30, "ABCD"}, {30, "H264"}}, 30, 1},
      {"not-a-number target: distance 0, rank decides",
       {{30, "YUY2"}, {5, "NV12"}},
       std::numeric_limits<float>::quiet_NaN(),
       1},
  };
  for (const Case& c : cases) {
    std::vector<NativeFormat> list;
    // The decoy at index 0 has a different size, which is why expected indices are offset by one
    // below.
    list.push_back(nf(640, 480, 30, "NV12"));  // another size is never considered
    for (auto [fps, cc] : c.formats) list.push_back(nf(1280, 720, fps, cc));
    const NativeFormat* chosen = pick_native_format(list, CaptureMode{1280, 720, c.target_fps});
    ASSERT_NE(chosen, nullptr) << c.name;
    // Compares addresses, so the returned pointer must point into the given list itself.
    EXPECT_EQ(chosen, &list[1 + c.expected]) << c.name;
  }
  const auto list = natives(nf(1280, 720, 30, "MJPG"));
  // A mode with no matching size, or no mode at all, yields nullptr rather than a fallback.
  EXPECT_EQ(pick_native_format(list, CaptureMode{1920, 1080, 30}), nullptr);
  EXPECT_EQ(pick_native_format(list, std::nullopt), nullptr);
}

TEST(CameraFormat, SubtypeTable) {
  struct Case {
    std::optional<media::Guid> subtype;
    const char* name;
    uint8_t rank;
  };
  // odd_tail and odd_group differ from the fourcc GUID pattern in one field only. They must still
  // rank as other, so the subtype check covers the whole GUID.
  media::Guid odd_tail = fourcc_guid(make_fourcc('M', 'J', 'P', 'G'));
  odd_tail.data4[7] = 0x72;
  media::Guid odd_group = fourcc_guid(make_fourcc('N', 'V', '1', '2'));
  odd_group.data2 = 1;
  // Ranks are NV12 0, MJPG 1, H264 2, any other or unreadable 3, and YUY2 4, the least preferred.
  const Case cases[] = {
      {fourcc_guid(make_fourcc('N', 'V', '1', '2')), "NV12", 0}, {fourcc_guid(make_fourcc('M', 'J', 'P', 'G')), "MJPG", 1},
      {fourcc_guid(make_fourcc('H', '2', '6', '4')), "H264", 2}, {fourcc_guid(make_fourcc('Y', 'U', 'Y', '2')), "YUY2", 4},
      {fourcc_guid(make_fourcc('I', '4', '2', '0')), "andere", 3}, {media::kVideoFormatRgb32, "andere", 3},
      {odd_tail, "andere", 3},                                    {odd_group, "andere", 3},
      {std::nullopt, "andere", 3},
  };
  for (const Case& c : cases) {
    const NativeFormat f{1, 1, 30, media::sim_media_type(c.subtype)};
    EXPECT_EQ(subtype_name(f), c.name);
    EXPECT_EQ(subtype_rank(f), c.rank) << c.name;
  }
}

TEST(CameraFormat, DescriptionsRemoveOnlyNeighbouringRepeats) {
  const auto list = natives(nf(1920, 1080, 30, "MJPG"), nf(1920, 1080, 30, "MJPG"), nf(1280, 720, 30, "NV12"),
                            nf(1920, 1080, 5, "YUY2"), nf(1920, 1080, 29.97f, "MJPG"));
  // Only 1920x1080 entries are listed. The first two MJPG 30 entries merge, but the last survives
  // because YUY2 5fps separates them; the 1280x720 entry is left out before deduplication.
  EXPECT_EQ(describe_native_formats(list, 1920, 1080),
            (std::vector<std::string>{"MJPG 30fps", "MJPG 30fps", "YUY2 5fps", "MJPG 30fps"}));
  EXPECT_EQ(format_description(&list[0], list), "gewählt MJPG 1920x1080@30 aus [MJPG 30fps, YUY2 5fps, MJPG 30fps]");
  // With no chosen format, the text names the camera's default format.
  EXPECT_EQ(format_description(nullptr, list), "Kamera-Standardformat");
  std::vector<std::string> texts{"a", "a", "b", "a", "a"};
  dedup_descriptions(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(CameraFormat, RateTextRoundsToWholeNumbers) {
  EXPECT_EQ(fps_text(29.97f), "30");
  // A half rounds upward: 7.5 becomes 8.
  EXPECT_EQ(fps_text(7.5f), "8");
  EXPECT_EQ(fps_text(14.985f), "15");
  EXPECT_EQ(fps_text(0.0f), "0");
  EXPECT_EQ(fps_text(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

}  // namespace
}  // namespace quorrel
