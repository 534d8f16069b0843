// The unscripted platform: what the program sees on a machine without a camera.
#include <gtest/gtest.h>

#include "quorrel/windows/camera_list.hpp"
#include "quorrel/windows/frame_read.hpp"
#include "quorrel/windows/sim_media_platform.hpp"

namespace quorrel {
namespace {

TEST(DefaultPlatform, OffersTheMovingTestPicture) {
  auto platform = media::current_media_platform();
  // Without a script the current platform is the simulated one.
  ASSERT_NE(dynamic_cast<media::SimMediaPlatform*>(platform.get()), nullptr);
  auto list = enumerate_cameras();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Quorrel Testbild");

  // A separate simulated platform with the default script, used for opening and reading.
  auto sim = std::make_shared<media::SimMediaPlatform>(media::default_sim_script());
  // With no camera and no format asked for, the highest listed format is chosen.
  auto capture = open_camera(sim, std::nullopt, std::nullopt);
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  EXPECT_EQ(capture->description, "gewählt MJPG 1920x1080@30 aus [MJPG 30fps, YUY2 5fps]");
  auto a = read_frame_scaled(*capture, 640, 360);
  auto b = read_frame_scaled(*capture, 640, 360);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->width, 640u);
  EXPECT_NE(a->rgba, b->rgba);  // the figure moves
  EXPECT_TRUE(sim->calls().empty());  // the long-running default keeps no record

  // Asking for 1280x720 at 30 selects NV12, and the description lists a different set of formats
  // than the open without a choice.
  auto chosen = open_camera(sim, std::nullopt, CameraFormatChoice{1280, 720, 30});
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->description, "gewählt NV12 1280x720@30 aus [MJPG 30fps, NV12 30fps, YUY2 10fps]");
  EXPECT_EQ(chosen->width, 1280u);
}

}  // namespace
}  // namespace quorrel
