/*
 * Tests both forms of answer_camera_info. The returning form copies a CameraCapture's modes, in
 * their order, and its current mode into a CameraInfoReply. The channel form sends one
 * CameraFormatList and then closes the channel, and it does not fail when the receiver is already
 * gone.
 */
#include "quorrel/engine/camera_info.hpp"

#include <gtest/gtest.h>

namespace quorrel {
namespace {

TEST(CameraInfo, ModesInTheCamerasOrderAndTheCurrentFormat) {
  CameraCapture camera;
  camera.modes = {{1920, 1080, 30.0f}, {640, 480, 15.0f}, {1920, 1080, 60.0f}};
  EXPECT_EQ(answer_camera_info(camera).current, std::nullopt);  // a camera that does not tell
  camera.current = CaptureMode{640, 480, 15.0f};
  const CameraInfoReply reply = answer_camera_info(camera);
  EXPECT_EQ(reply.formats, (std::vector<CameraFormatChoice>{{1920, 1080, 30.0f}, {640, 480, 15.0f}, {1920, 1080, 60.0f}}));
  EXPECT_EQ(reply.current, (CameraFormatChoice{640, 480, 15.0f}));
}

TEST(CameraInfo, TheReplyIsSentOnceAndClosedAndAGoneAskerIsNoFailure) {
  CameraCapture camera;
  camera.modes = {{1280, 720, 30.0f}};
  {
    auto [reply, receiver] = make_channel<CameraFormatList>();
    answer_camera_info(camera, std::move(reply));
    auto list = receiver.recv();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->formats.size(), 1u);
    // A second recv yields nothing, because after its single list the channel is closed.
    EXPECT_FALSE(receiver.recv().has_value());
  }
  auto [reply, receiver] = make_channel<CameraFormatList>();
  { auto gone = std::move(receiver); }
  answer_camera_info(camera, std::move(reply));  // dropped without notice
}

}  // namespace
}  // namespace quorrel
