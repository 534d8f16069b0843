#pragma once
// The formats of an open camera as the settings page shows them. Used by the capture
// thread for the engine's camera and by the camera-information command for a camera it
// opened itself.
#include "quorrel/capture/camera_open.hpp"
#include "quorrel/core/channel.hpp"
#include "quorrel/settings/records.hpp"

namespace quorrel {

// The answer to one camera-information request: the camera's modes and its current format.
using CameraInfoReply = CameraFormatList;

// Every mode in the camera's order, and the format in effect (none when it does not tell).
CameraFormatList answer_camera_info(const CameraCapture& camera);

// Sends that list on `reply` and lets the reply's sending end go; an asker that stopped
// waiting is no failure.
void answer_camera_info(const CameraCapture& camera, Sender<CameraFormatList> reply);

}  // namespace quorrel
