// The unscripted platform: what the program sees on a machine without a camera.
#include <gtest/gtest.h>

#include <thread>

#include "quorrel/capture/camera.hpp"
#include "quorrel/capture/sim_media_platform.hpp"

namespace quorrel {
namespace {

TEST(DefaultPlatform, OffersTheMovingTestPicture) {
  auto platform = media::current_media_platform();
  // With no scripted platform installed, the current platform is the simulator.
  ASSERT_NE(dynamic_cast<media::SimMediaPlatform*>(platform.get()), nullptr);
  auto list = enumerate_cameras();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Quorrel Testbild");

  // A separate simulator on the default script, so its call log and its live objects belong to
  // this test alone.
  auto sim = std::make_shared<media::SimMediaPlatform>(media::default_sim_script());
  auto capture = open_camera(sim, std::nullopt, std::nullopt);
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  EXPECT_EQ(capture->description, "gewählt MJPG 1920x1080@30 aus [MJPG 30fps, YUY2 5fps]");
  // Two reads at the same size must differ, since the picture changes between reads.
  auto a = read_frame_scaled(*capture, 640, 360);
  auto b = read_frame_scaled(*capture, 640, 360);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->width, 640u);
  EXPECT_NE(a->rgba, b->rgba);  // the figure moves
  EXPECT_TRUE(sim->calls().empty());  // the long-running default keeps no record

  // Asking for 1280x720 at 30 fps selects NV12 from a different list of offered formats, and the
  // description records both.
  auto chosen = open_camera(sim, std::nullopt, CameraFormatChoice{1280, 720, 30});
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->description, "gewählt NV12 1280x720@30 aus [MJPG 30fps, NV12 30fps, YUY2 10fps]");
  EXPECT_EQ(chosen->width, 1280u);
}

TEST(DefaultPlatform, ListingWhileAnotherThreadReads) {
  media::SimScript script;
  script.device_lists = {{media::sim_camera("A", "a", {media::sim_native(64, 32, 30, 1, "MJPG")})}};
  auto sim = std::make_shared<media::SimMediaPlatform>(script);
  auto capture = open_camera(sim, std::nullopt, std::nullopt);
  ASSERT_TRUE(capture.has_value());
  int frames = 0;
  // The capture is moved into the reader thread, which owns it from then on. frames is read only
  // after join.
  std::thread reader([&frames, c = std::move(*capture)]() mutable {
    for (int i = 0; i < 50; ++i) frames += read_frame_scaled(c, 32, 16).has_value() ? 1 : 0;
  });
  // Meanwhile the main thread lists cameras on the same simulator.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(enumerate_cameras(*sim).has_value());
  reader.join();
  EXPECT_EQ(frames, 50);
  // Once the thread's lambda, and the capture with it, is gone, the simulator holds no live
  // objects.
  EXPECT_EQ(sim->live_objects(), 0);
}

}  // namespace
}  // namespace quorrel
