#pragma once
// The engine must never take its own virtual camera as its input: a media platform that
// hides the devices identifying as it (by symbolic link or friendly name) and passes every
// other call through unchanged. Listing and opening through it never see that device.
#include <memory>
#include <string>
#include <string_view>

#include "quorrel/capture/media_platform.hpp"

namespace quorrel {

// The text that identifies the program's own virtual camera, a build setting.
std::string_view own_camera_text();

// Whether a device with this link and name is the program's own virtual camera: either
// contains `marker`, compared without regard to ASCII case. An empty marker matches nothing.
bool is_own_camera(std::string_view link, std::string_view name, std::string_view marker);

std::shared_ptr<media::MediaPlatform> without_own_camera(std::shared_ptr<media::MediaPlatform> platform,
                                                         std::string marker = std::string(own_camera_text()));

// A view of `platform` that lists only the device with this symbolic link, so an open
// through it tries that camera alone.
std::shared_ptr<media::MediaPlatform> without_camera_except(std::shared_ptr<media::MediaPlatform> platform,
                                                            std::string link);

}  // namespace quorrel
