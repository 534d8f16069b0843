#pragma once
// The video capture devices the media platform offers, in its order.
#include <memory>
#include <vector>

#include "quorrel/capture/camera_error.hpp"
#include "quorrel/core/camera_records.hpp"
#include "quorrel/capture/media_platform.hpp"

namespace quorrel {

// One entry per activation object, unfiltered; a name or link that cannot be read (or is
// not valid UTF-16) is empty. Starts and shuts the platform down within the call.
CameraResult<std::vector<CameraInfo>> enumerate_cameras(media::MediaPlatform& platform);
CameraResult<std::vector<CameraInfo>> enumerate_cameras();

// The activation objects of all video capture devices (null entries skipped).
CameraResult<std::vector<std::unique_ptr<media::DeviceActivate>>> enumerate_video_devices(
    media::MediaPlatform& platform);

}  // namespace quorrel
