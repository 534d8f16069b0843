/*
 * Turns a capture's mode list and current mode into width, height and rate choices, either
 * returned or sent over a reply channel.
 */
#include "quorrel/engine/camera_info.hpp"

namespace quorrel {
namespace {

CameraFormatChoice choice_of(const CaptureMode& mode) { return {mode.width, mode.height, mode.fps}; }

}  // namespace

CameraFormatList answer_camera_info(const CameraCapture& camera) {
  CameraFormatList list;
  list.formats.reserve(camera.modes.size());
  for (const CaptureMode& mode : camera.modes) list.formats.push_back(choice_of(mode));
  if (camera.current) list.current = choice_of(*camera.current);
  return list;
}

// The send's result is dropped, so a reply that cannot be delivered goes unreported.
void answer_camera_info(const CameraCapture& camera, Sender<CameraFormatList> reply) {
  (void)reply.send(answer_camera_info(camera));
}

}  // namespace quorrel
