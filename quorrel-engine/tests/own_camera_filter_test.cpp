/*
 * Tests how the program's own virtual camera is recognised and how camera lists are filtered
 * through that check. is_own_camera is checked against a table of link and name pairs. A simulated
 * platform then lists three cameras, which without_own_camera and without_camera_except narrow
 * down.
 */
#include "quorrel/engine/own_camera_filter.hpp"

#include <gtest/gtest.h>

#include "quorrel/capture/camera_list.hpp"
#include "quorrel/capture/sim_media_platform.hpp"

namespace quorrel {
namespace {

TEST(OwnCamera, RecognisedByLinkOrNameWhateverTheCase) {
  struct Case {
    const char* link;
    const char* name;
    bool own;
  } cases[] = {
      {"\\\\?\\root#quorrel virtual camera#0", "Webcam", true},
      {"usb#1", "QUORREL VIRTUAL CAMERA", true},
      {"usb#1", "Quorrel Testbild", false},
      {"usb#1", "Quorrel Virtual", false},
      {"", "", false},
  };
  // A link matches when it contains the camera name in lower case, and a name matches only in full
  // in any case, so the prefix "Quorrel Virtual" is not enough.
  for (const Case& c : cases) EXPECT_EQ(is_own_camera(c.link, c.name, "Quorrel Virtual Camera"), c.own) << c.name;
  // An empty own-camera name matches nothing.
  EXPECT_FALSE(is_own_camera("anything", "anything", ""));
}

TEST(OwnCamera, ListingThroughTheFilterHidesItAndAViewCanKeepOneCameraAlone) {
  media::SimScript script;
  script.device_lists = {{media::sim_camera("Cam A", "cam-a"), media::sim_camera("Quorrel Virtual Camera", "vcam"),
                          media::sim_camera("Cam B", "cam-b")}};
  auto platform = std::make_shared<media::SimMediaPlatform>(script);
  auto listed = enumerate_cameras(*without_own_camera(platform));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<CameraInfo>{{"cam-a", "Cam A"}, {"cam-b", "Cam B"}}));
  // Here only the camera with id "cam-b" survives the filter.
  auto alone = enumerate_cameras(*without_camera_except(platform, "cam-b"));
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, (std::vector<CameraInfo>{{"cam-b", "Cam B"}}));
}

}  // namespace
}  // namespace quorrel
