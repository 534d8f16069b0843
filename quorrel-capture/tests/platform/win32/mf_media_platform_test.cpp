// Media Foundation for real: the default platform on Windows. Under Wine it offers no
// camera, which shows the paths for a machine without one.
#ifdef _WIN32

#include <gtest/gtest.h>

#include "quorrel/capture/camera.hpp"
#include "quorrel/capture/sim_media_platform.hpp"

namespace quorrel {
namespace {

TEST(MediaFoundation, IsTheDefaultPlatformAndWithoutCamerasSaysSoInGerman) {
  auto platform = media::current_media_platform();
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(dynamic_cast<media::SimMediaPlatform*>(platform.get()), nullptr);

  auto list = enumerate_cameras();
  ASSERT_TRUE(list) << list.error().text();
  if (!list->empty()) GTEST_SKIP() << "this machine has a camera";

  auto capture = open_camera(std::nullopt, std::nullopt);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().text(), "Keine Kamera angeschlossen – bitte eine Kamera per USB anschließen");
  // Asking for a particular camera changes nothing when there is none.
  capture = open_camera(std::string("\\\\?\\usb#vid_046d&pid_085c"), std::nullopt);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().text(), "Keine Kamera angeschlossen – bitte eine Kamera per USB anschließen");
}

TEST(MediaFoundation, PlatformFailuresCarryTheSystemsText) {
  auto platform = media::current_media_platform();
  const CameraError missing = platform_error(*platform, static_cast<HResult>(0x80070002));
  ASSERT_TRUE(missing.is_platform());
  EXPECT_EQ(missing.code(), 0x80070002u);
  ASSERT_FALSE(missing.message_text().empty());
  EXPECT_NE(missing.message_text().back(), '\n');
  EXPECT_NE(missing.message_text().back(), ' ');
  EXPECT_EQ(camera_error_text(missing).text(), missing.message_text() + " (Code 0x80070002)");

  const CameraError denied = platform_error(*platform, static_cast<HResult>(kCodeAccessDenied));
  const std::string text = camera_error_text(denied).text();
  EXPECT_TRUE(text.ends_with(" (Code 0x80070005)")) << text;
  EXPECT_TRUE(text.starts_with("Windows blockiert den Kamerazugriff.")) << text;
}

}  // namespace
}  // namespace quorrel

#endif  // _WIN32
