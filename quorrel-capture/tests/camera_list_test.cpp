/*
 * Tests enumerate_cameras and the UTF-16 helpers it relies on. Each listing starts the simulated
 * platform, creates one attribute set filtered to video capture sources, enumerates, and shuts
 * down again. The listing returns the devices in platform order as link and name pairs. Null
 * entries are skipped. A missing name or unconvertible link leaves an empty field instead of
 * dropping the entry.
 */
#include "quorrel/capture/camera_list.hpp"

#include <gtest/gtest.h>

#include "capture_test_support.hpp"
#include "quorrel/capture/utf16.hpp"

namespace quorrel {
namespace {

using media::SimCall;
using testing::calls_starting;
using testing::sim_with;

TEST(CameraList, ListsEveryDeviceInPlatformOrderAndPairsStartup) {
  auto cam_a = media::sim_camera("USB Kamera", "link-a");
  auto cam_b = media::sim_camera("USB Kamera", "link-b");
  auto nameless = media::sim_camera("", "link-c");
  nameless.name.reset();
  auto bad_link = media::sim_camera("Kaputt", "");
  // 0xD800 without a low half makes utf16_to_utf8 return nullopt, so this device's id comes back
  // empty.
  bad_link.link = std::u16string{u'x', char16_t{0xD800}};  // unpaired surrogate
  media::SimDevice null_entry;
  null_entry.null_entry = true;
  // The platform order is kept, so cam_b precedes cam_a despite identical names, and the null
  // entry leaves no row.
  auto sim = sim_with({cam_b, cam_a, null_entry, nameless, bad_link});

  // Listing twice checks that each pass pairs its own startup and shutdown; hence two attribute
  // creations and zero started.
  for (int pass = 0; pass < 2; ++pass) {
    auto list = enumerate_cameras(*sim);
    ASSERT_TRUE(list.has_value()) << list.error().text();
    EXPECT_EQ(*list, (std::vector<CameraInfo>{{"link-b", "USB Kamera"},
                                               {"link-a", "USB Kamera"},
                                               {"link-c", ""},
                                               {"", "Kaputt"}}));
  }
  EXPECT_EQ(sim->started(), 0);
  EXPECT_EQ(sim->live_objects(), 0);
  EXPECT_EQ(calls_starting(*sim, "MFCreateAttributes"), (std::vector<std::string>{"MFCreateAttributes 1",
                                                                                   "MFCreateAttributes 1"}));
  EXPECT_EQ(calls_starting(*sim, "SetGUID"), (std::vector<std::string>{"SetGUID SourceType=VideoCapture",
                                                                        "SetGUID SourceType=VideoCapture"}));
  // The listing does not initialise COM itself.
  EXPECT_TRUE(calls_starting(*sim, "CoInitializeEx").empty());
}

TEST(CameraList, NoCameraIsAnEmptyList) {
  auto sim = sim_with({});
  auto list = enumerate_cameras(*sim);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST(CameraList, FailuresAndShutdown) {
  struct Case {
    media::SimFailure failure;
    std::string text;
    bool shut_down;
  };
  const Case cases[] = {
      {{.call = SimCall::Startup, .code = 0x80004005}, "Unspecified error (0x80004005)", false},
      {{.call = SimCall::CreateAttributes, .code = 0x80070057}, "The parameter is incorrect. (0x80070057)", true},
      {{.call = SimCall::CreateAttributes, .null_object = true}, "MFCreateAttributes returned null", true},
      {{.call = SimCall::SetGuid, .code = 0x80004005}, "Unspecified error (0x80004005)", true},
      {{.call = SimCall::EnumDeviceSources, .code = 0x80004005, .description = "kaputt"}, "kaputt (0x80004005)", true},
  };
  for (const Case& c : cases) {
    auto sim = sim_with({media::sim_camera("A", "a")});
    sim->add_failure(c.failure);
    auto list = enumerate_cameras(*sim);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text(), c.text);
    EXPECT_EQ(calls_starting(*sim, "MFShutdown").size(), c.shut_down ? 1u : 0u) << c.text;
    EXPECT_EQ(sim->started(), 0);
    EXPECT_EQ(sim->live_objects(), 0);
  }
}

TEST(CameraList, UnreadableNameKeepsTheEntry) {
  auto sim = sim_with({media::sim_camera("Kamera", "id-1")});
  // Only the friendly name read fails, so the entry keeps its id with an empty name.
  sim->add_failure({.call = SimCall::GetAllocatedString, .code = 0xC00D36E6, .key = media::AttributeKey::FriendlyName});
  auto list = enumerate_cameras(*sim);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<CameraInfo>{{"id-1", ""}}));
}

TEST(Utf16, RoundTripAndInvalidText) {
  EXPECT_EQ(utf16_to_utf8(u"Kamera ä € 😀"), "Kamera ä € 😀");
  EXPECT_EQ(utf8_to_utf16("Kamera ä € 😀"), u"Kamera ä € 😀");
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t{0xDC00}}), std::nullopt);
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t{0xD83D}, u'a'}), std::nullopt);
  // The literal is split so that 'b' is not read as a further hex digit of the escape. The invalid
  // byte becomes one U+FFFD.
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
}

}  // namespace
}  // namespace quorrel
