/*
 * Tests open_camera against the simulated Media Foundation platform. Cameras are tried with the
 * wanted id first, then the rest in list order. For each device, every candidate mode is tried
 * first with advanced video processing, then with plain processing. Failed attempts are collected
 * in attempt_log, and the last error is returned translated. The tests also check which native and
 * RGB32 types were set, that every object is released, and that only a live capture shuts its
 * source down.
 */
#include "quorrel/capture/camera_open.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "capture_test_support.hpp"
#include "quorrel/capture/frame_read.hpp"

namespace quorrel {
namespace {

using media::SimCall;
using media::sim_native;
using testing::attempts;
using testing::calls_starting;
using testing::ScopedEnv;
using testing::sim_with;

// The untranslated form of the error, as it appears in attempt logs.
const std::string kUnspecified = "Unspecified error (0x80004005)";

// Two 1280x720 types that differ only in subtype let the tests see subtype ranking; the 640x480
// type serves as the alternative requested size.
media::SimDevice cam(const std::string& link) {
  return media::sim_camera("Kamera " + link, link,
                           {sim_native(1280, 720, 30, 1, "YUY2"), sim_native(1280, 720, 30, 1, "MJPG"),
                            sim_native(640, 480, 30, 1, "YUY2")});
}

// The native types the attempts asked for, in order.
std::vector<std::string> native_choices(const media::SimMediaPlatform& sim) {
  // Drops the RGB32 output types and keeps only the native choices.
  std::vector<std::string> out;
  for (const std::string& c : calls_starting(sim, "SetCurrentMediaType "))
    if (c.find("RGB32") == std::string::npos) out.push_back(c.substr(c.find(' ', 20) + 1));
  return out;
}

class NoSoftwareVideo : public ::testing::Test {
  // Clears QUORREL_SW_VIDEO for each test and restores it afterwards, so the environment cannot
  // turn advanced processing off.
  ScopedEnv env_{"QUORREL_SW_VIDEO", std::nullopt};
};

using OpenCamera = NoSoftwareVideo;

TEST_F(OpenCamera, OpensWithDefaultModeAndRecordsWhatItChose) {
  auto sim = sim_with({cam("cam-1")});
  {
    auto capture = open_camera(sim, std::nullopt, std::nullopt);
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    EXPECT_EQ(capture->id, "cam-1");
    EXPECT_EQ(capture->name, "Kamera cam-1");
    // MJPG wins over YUY2 at equal size and rate by its lower rank. The list holds only formats of
    // the chosen size.
    EXPECT_EQ(capture->description, "gewählt MJPG 1280x720@30 aus [YUY2 30fps, MJPG 30fps]");
    EXPECT_EQ(capture->attempt_log, "");
    // The two 1280x720@30 native types merge into one mode.
    EXPECT_EQ(capture->modes, (std::vector<CaptureMode>{{1280, 720, 30}, {640, 480, 30}}));
    EXPECT_EQ(capture->current, (CaptureMode{1280, 720, 30}));
    EXPECT_EQ(capture->width, 1280u);
    EXPECT_EQ(capture->height, 720u);

    EXPECT_EQ(attempts(*sim), (std::vector<std::string>{"cam-1 advanced"}));
    EXPECT_EQ(calls_starting(*sim, "SetUINT32"),
              (std::vector<std::string>{"SetUINT32 EnableAdvancedVideoProcessing=1", "SetUINT32 LowLatency=1"}));
    EXPECT_EQ(calls_starting(*sim, "MFCreateAttributes"),
              (std::vector<std::string>{"MFCreateAttributes 1", "MFCreateAttributes 1", "MFCreateAttributes 2"}));
    EXPECT_EQ(calls_starting(*sim, "SetCurrentMediaType"),
              (std::vector<std::string>{"SetCurrentMediaType cam-1 MJPG 1280x720@30/1",
                                        "SetCurrentMediaType cam-1 RGB32 1280x720@30/1"}));
    EXPECT_EQ(calls_starting(*sim, "ReadSample").size(), 1u);  // the test read
    EXPECT_EQ(calls_starting(*sim, "CoInitializeEx").size(), 2u);  // the attempt and the test read
    // Media Foundation stays started after an open; the listing's own start is paired.
    EXPECT_EQ(sim->started(), 1);
    EXPECT_TRUE(calls_starting(*sim, "Shutdown").empty());
  }
  // Letting the capture go shuts the source down and releases everything.
  EXPECT_EQ(calls_starting(*sim, "Shutdown"), (std::vector<std::string>{"Shutdown cam-1"}));
  EXPECT_EQ(sim->live_objects(), 0);
}

TEST_F(OpenCamera, AttemptOrderWithoutRequestedFormatSkipsRepeats) {
  auto sim = sim_with({cam("cam-1")});
  // With no times limit the failure repeats, so every attempt fails.
  sim->add_failure({.call = SimCall::GetCurrentMediaType, .code = 0x80004005});
  auto capture = open_camera(sim, std::nullopt, std::nullopt);
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), CameraError::message("Unspecified error (Code 0x80004005)"));
  EXPECT_EQ(attempts(*sim), (std::vector<std::string>{"cam-1 advanced", "cam-1 plain"}));
  // Without a requested format only the default mode is tried, once with advanced processing and
  // once with plain.
  EXPECT_EQ(native_choices(*sim), (std::vector<std::string>{"MJPG 1280x720@30/1", "MJPG 1280x720@30/1"}));
  EXPECT_EQ(sim->live_objects(), 0);
  EXPECT_TRUE(calls_starting(*sim, "Shutdown").empty());  // an activated source is only released
}

TEST_F(OpenCamera, AttemptOrderWithRequestedFormat) {
  auto sim = sim_with({cam("cam-1")});
  sim->add_failure({.call = SimCall::GetCurrentMediaType, .code = 0x80004005});
  auto capture = open_camera(sim, std::nullopt, CameraFormatChoice{640, 480, 30});
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(attempts(*sim),
            (std::vector<std::string>{"cam-1 advanced", "cam-1 plain", "cam-1 advanced", "cam-1 plain"}));
  // The requested 640x480 is tried first; the default mode follows when it fails.
  EXPECT_EQ(native_choices(*sim), (std::vector<std::string>{"YUY2 640x480@30/1", "YUY2 640x480@30/1",
                                                             "MJPG 1280x720@30/1", "MJPG 1280x720@30/1"}));
}

TEST_F(OpenCamera, AttemptLogListsTheFailedAttempts) {
  {
    auto sim = sim_with({cam("cam-1")});
    // Only the first attempt fails. The log names it "Standard" because it used the default mode,
    // and the plain retry succeeds.
    sim->add_failure({.call = SimCall::CreateSourceReader, .code = 0x80004005, .times = 1});
    auto capture = open_camera(sim, std::nullopt, std::nullopt);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->attempt_log, "Standard (erweitert=true): " + kUnspecified);
  }
  {
    auto sim = sim_with({cam("cam-1")});
    sim->add_failure({.call = SimCall::CreateSourceReader, .code = 0x80004005, .times = 2});
    // 29.97 is shown as "@30" in the log. Both attempts on the requested mode fail, and the
    // default mode then opens.
    auto capture = open_camera(sim, std::nullopt, CameraFormatChoice{640, 480, 29.97f});
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->attempt_log,
              "640x480@30 (erweitert=true): " + kUnspecified + "; 640x480@30 (erweitert=false): " + kUnspecified);
    EXPECT_EQ(capture->description, "gewählt MJPG 1280x720@30 aus [YUY2 30fps, MJPG 30fps]");
  }
}

TEST_F(OpenCamera, FourCodesEndTheDevicesAttempts) {
  // Each of these codes stops the attempts on cam-1 after one try and moves to the next device;
  // the log stays empty.
  for (uint32_t code : {0x80070005u, 0xC00D3704u, 0xC00D3EA2u, 0xC00D3EA3u}) {
    auto sim = sim_with({cam("cam-1"), cam("cam-2")});
    sim->add_failure({.call = SimCall::CreateSourceReader, .code = code, .device = "cam-1"});
    auto capture = open_camera(sim, "cam-1", CameraFormatChoice{640, 480, 30});
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->id, "cam-2");
    EXPECT_EQ(capture->attempt_log, "");
    EXPECT_EQ(attempts(*sim), (std::vector<std::string>{"cam-1 advanced", "cam-2 advanced"})) << std::hex << code;

    // Alone, the camera's error is the translated one.
    auto alone = sim_with({cam("cam-1")});
    alone->add_failure({.call = SimCall::CreateSourceReader, .code = code});
    auto failed = open_camera(alone, std::nullopt, std::nullopt);
    ASSERT_FALSE(failed.has_value());
    // Alone, the error equals what camera_error_text makes of the bare code.
    EXPECT_EQ(failed.error(), camera_error_text(CameraError::platform(code, "")));
    EXPECT_EQ(attempts(*alone).size(), 1u);
  }
  // An unsupported format is translated but tries on.
  auto sim = sim_with({cam("cam-1")});
  // This code is translated but does not end the device's attempts, so both processing variants
  // are tried.
  sim->add_failure({.call = SimCall::SetCurrentMediaType, .code = 0xC00D36B4});
  auto failed = open_camera(sim, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "Dieses Kameraformat wird nicht unterstützt – bitte ein anderes Format wählen. (Code 0xC00D36B4)");
  EXPECT_EQ(attempts(*sim).size(), 2u);
}

TEST_F(OpenCamera, WantedCameraFirstThenTheOthersInListOrder) {
  {
    auto sim = sim_with({cam("cam-1"), cam("cam-2"), cam("cam-3")});
    auto capture = open_camera(sim, "cam-2", std::nullopt);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->id, "cam-2");
  }
  {
    auto sim = sim_with({cam("cam-1"), cam("cam-2"), cam("cam-3")});
    // Failing at activation, each device is tried twice. No processing suffix appears because the
    // reader settings are never reached.
    sim->add_failure({.call = SimCall::ActivateObject, .code = 0x80004005, .device = "cam-2"});
    sim->add_failure({.call = SimCall::ActivateObject, .code = 0x80004005, .device = "cam-1"});
    auto capture = open_camera(sim, "cam-2", std::nullopt);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->id, "cam-3");
    EXPECT_EQ(attempts(*sim), (std::vector<std::string>{"cam-2", "cam-2", "cam-1", "cam-1", "cam-3 advanced"}));
  }
  {
    auto sim = sim_with({cam("cam-1"), cam("cam-2")});
    // An unknown wanted id is ignored and the list order decides.
    auto capture = open_camera(sim, "gone", std::nullopt);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(capture->id, "cam-1");
  }
  {
    // Every device fails: the last device's error is the result.
    auto sim = sim_with({cam("cam-1"), cam("cam-2")});
    sim->add_failure({.call = SimCall::ActivateObject, .code = 0x80070005, .device = "cam-1"});
    sim->add_failure({.call = SimCall::ActivateObject, .code = 0x80004005, .device = "cam-2"});
    auto capture = open_camera(sim, std::nullopt, std::nullopt);
    ASSERT_FALSE(capture.has_value());
    // The translated error of cam-2, the last device tried, replaces cam-1's error.
    EXPECT_EQ(capture.error().text(), "Unspecified error (Code 0x80004005)");
  }
}

TEST_F(OpenCamera, ListingOutcomes) {
  auto none = sim_with({});
  auto empty = open_camera(none, std::nullopt, std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(),
            CameraError::message("Keine Kamera angeschlossen – bitte eine Kamera per USB anschließen"));

  // The listing's own failure comes back untranslated.
  auto broken = sim_with({cam("cam-1")});
  // Here the listing itself fails, and its error comes back untranslated, with no "Code".
  broken->add_failure({.call = SimCall::EnumDeviceSources, .code = 0x80070005});
  auto failed = open_camera(broken, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_platform());
  EXPECT_EQ(failed.error().text(), "Access is denied. (0x80070005)");

  // Unplugged between the listing and the attempts.
  media::SimScript script;
  // The first enumeration sees the camera and later ones see none, as if it were unplugged.
  script.device_lists = {{cam("cam-1")}, {}};
  auto sim = std::make_shared<media::SimMediaPlatform>(script);
  auto gone = open_camera(sim, std::nullopt, std::nullopt);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), CameraError::message("Kamera nicht mehr angeschlossen"));
  EXPECT_EQ(calls_starting(*sim, "MFEnumDeviceSources").size(), 3u);
  // All three enumerations happen, but no device is ever activated.
  EXPECT_TRUE(calls_starting(*sim, "ActivateObject").empty());
}

TEST_F(OpenCamera, SoftwareVideoSwitchesAdvancedProcessingOff) {
  // Setting the variable, even to an empty value, makes every attempt plain. The log label still
  // reads erweitert=true.
  ScopedEnv env("QUORREL_SW_VIDEO", "");
  auto sim = sim_with({cam("cam-1")});
  sim->add_failure({.call = SimCall::CreateSourceReader, .code = 0x80004005, .times = 1});
  auto capture = open_camera(sim, std::nullopt, std::nullopt);
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(attempts(*sim), (std::vector<std::string>{"cam-1 plain", "cam-1 plain"}));
  EXPECT_EQ(capture->attempt_log, "Standard (erweitert=true): " + kUnspecified);
}

TEST_F(OpenCamera, CameraDefaultWhenNoNativeTypeFits) {
  // Requested size not offered.
  auto sim = sim_with({cam("cam-1")});
  // The requested size has no native type, so none is set. Only RGB32 output goes through, with no
  // size or rate, and the size comes from the camera's current type.
  auto capture = open_camera(sim, std::nullopt, CameraFormatChoice{1920, 1080, 30});
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(capture->description, "Kamera-Standardformat");
  EXPECT_EQ(calls_starting(*sim, "SetCurrentMediaType"),
            (std::vector<std::string>{"SetCurrentMediaType cam-1 RGB32 -@-"}));
  EXPECT_EQ(capture->width, 640u);
  EXPECT_EQ(capture->height, 480u);

  // No native type with both size and rate: no modes.
  auto odd = media::sim_camera("Alt", "old", {sim_native(1280, 720, 30, 0, "YUY2"), sim_native(640, 480, 30, 1, "MJPG")});
  // The first type has no usable rate and the second no size, so no mode can be collected.
  odd.native_types[1].has_frame_size = false;
  auto sim2 = sim_with({odd});
  auto capture2 = open_camera(sim2, std::nullopt, std::nullopt);
  ASSERT_TRUE(capture2.has_value());
  EXPECT_TRUE(capture2->modes.empty());
  EXPECT_EQ(capture2->description, "Kamera-Standardformat");
  // Enumeration asks index by index until index 2 fails, one past the two types.
  EXPECT_EQ(calls_starting(*sim2, "GetNativeMediaType"),
            (std::vector<std::string>{"GetNativeMediaType old 0", "GetNativeMediaType old 1",
                                      "GetNativeMediaType old 2"}));
}

TEST_F(OpenCamera, FailedTestReadShutsTheSourceDown) {
  auto sim = sim_with({cam("cam-1")});
  // An end-of-stream sample makes the test read fail, so the first attempt is logged and the plain
  // retry opens.
  sim->queue_reads("cam-1", {{.flags = media::kReadFlagEndOfStream}});
  auto capture = open_camera(sim, std::nullopt, std::nullopt);
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(capture->attempt_log, "Standard (erweitert=true): camera stream ended");
  const auto calls = sim->calls();
  const auto shutdown = std::find(calls.begin(), calls.end(), "Shutdown cam-1");
  ASSERT_NE(shutdown, calls.end());
  // The source is shut down before the second attempt activates the device again.
  EXPECT_EQ(std::count(shutdown, calls.end(), "ActivateObject cam-1"), 1);  // before the second attempt
}

TEST_F(OpenCamera, MessagesOfTheAttempt) {
  struct Case {
    media::SimFailure failure;
    std::string logged;
  };
  // A null object returned with a success code logs the system text for success.
  const std::string success = "The operation completed successfully. (0x00000000)";
  const Case cases[] = {
      {{.call = SimCall::ActivateObject, .times = 1, .null_object = true}, success},
      {{.call = SimCall::CreateSourceReader, .times = 1, .null_object = true}, success},
      {{.call = SimCall::CreateMediaType, .times = 1, .null_object = true}, success},
      {{.call = SimCall::GetCurrentMediaType, .times = 1, .null_object = true}, success},
      {{.call = SimCall::ConvertToContiguousBuffer, .times = 1, .null_object = true}, success},
      // listing, attempt's device list, then the reader's attributes
      {{.call = SimCall::CreateAttributes, .skip = 2, .times = 1, .null_object = true},
       "MFCreateAttributes returned null"},
  };
  for (const Case& c : cases) {
    auto sim = sim_with({cam("cam-1")});
    sim->add_failure(c.failure);
    auto capture = open_camera(sim, std::nullopt, std::nullopt);
    ASSERT_TRUE(capture.has_value()) << c.logged;
    EXPECT_EQ(capture->attempt_log, "Standard (erweitert=true): " + c.logged);
  }

  auto sizeless = cam("cam-1");
  // A current type without size is a failure of every attempt, not just one.
  sizeless.current_type_has_size = false;
  auto sim = sim_with({sizeless});
  auto capture = open_camera(sim, std::nullopt, std::nullopt);
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), CameraError::message("Kamera liefert keine Bildgröße"));

  auto ratless = cam("cam-1");
  ratless.current_type_has_rate = false;
  auto sim2 = sim_with({ratless});
  auto capture2 = open_camera(sim2, std::nullopt, std::nullopt);
  ASSERT_TRUE(capture2.has_value());
  // A missing rate is tolerated: current stays empty while width still comes from the current
  // type.
  EXPECT_EQ(capture2->current, std::nullopt);
  EXPECT_EQ(capture2->width, 1280u);
}

TEST_F(OpenCamera, InjectedPlatformIsUsedByDefault) {
  auto sim = sim_with({cam("injected")});
  // The overload without a platform argument uses the injected platform while this object lives.
  media::ScopedMediaPlatform use(sim);
  auto capture = open_camera(std::nullopt, std::nullopt);
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(capture->id, "injected");
}

TEST_F(OpenCamera, DroppedCaptureReadsNothing) {
  auto sim = sim_with({cam("cam-1")});
  auto capture = open_camera(sim, std::nullopt, std::nullopt);
  ASSERT_TRUE(capture.has_value());
  CameraCapture moved = std::move(*capture);
  // The moved-from capture holds no source, so its drop shuts nothing down. A second drop on the
  // live one is a no-op, and reads afterwards fail with "camera is closed".
  capture->drop();  // the moved-from one holds nothing to shut down
  EXPECT_TRUE(calls_starting(*sim, "Shutdown").empty());
  moved.drop();
  moved.drop();
  EXPECT_EQ(calls_starting(*sim, "Shutdown").size(), 1u);
  auto frame = read_frame_full(moved);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), "camera is closed");
}

}  // namespace
}  // namespace quorrel
