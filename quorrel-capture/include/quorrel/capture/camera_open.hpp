#pragma once
// Opening a camera: the wanted device first, then the others, each with a fixed order of
// configurations, until one delivers a test frame.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorrel/capture/camera_error.hpp"
#include "quorrel/capture/camera_format.hpp"
#include "quorrel/core/camera_records.hpp"
#include "quorrel/capture/media_platform.hpp"

namespace quorrel {

// One configuration tried on a device.
struct CaptureAttempt {
  std::optional<CameraFormatChoice> format;  // absent: the default mode
  bool advanced = false;                     // ask for advanced video processing

  bool operator==(const CaptureAttempt&) const = default;
};

// An opened camera delivering four bytes a pixel (blue, green, red, unused). Owned by one
// holder at a time; letting it go shuts the media source down, then releases reader and
// source.
class CameraCapture {
 public:
  std::string id;           // the device's symbolic link
  std::string name;         // its friendly name
  std::string description;  // the format description
  std::string attempt_log;  // failed attempts before the successful one, joined with "; "
  std::vector<CaptureMode> modes;
  std::optional<CaptureMode> current;  // size and rate of the output type, when both are known
  std::unique_ptr<media::SourceReader> reader;
  std::unique_ptr<media::MediaSource> source;
  uint32_t width = 0;  // the output type's frame size; every sample is checked against it
  uint32_t height = 0;
  std::shared_ptr<media::MediaPlatform> platform;  // keeps the objects' platform alive

  CameraCapture() = default;
  CameraCapture(CameraCapture&& other) noexcept = default;
  CameraCapture& operator=(CameraCapture&& other) noexcept;
  ~CameraCapture();

  // Shuts the source down (a failure is ignored) and releases everything; idempotent.
  void drop();
};

// Opens a camera: `wanted_id` first (matched byte for byte), then every other one in list
// order; the result may be another camera than the one asked for.
CameraResult<CameraCapture> open_camera(const std::shared_ptr<media::MediaPlatform>& platform,
                                        const std::optional<std::string>& wanted_id,
                                        const std::optional<CameraFormatChoice>& format);
CameraResult<CameraCapture> open_camera(const std::optional<std::string>& wanted_id,
                                        const std::optional<CameraFormatChoice>& format);

// Whether advanced video processing is switched off by the environment (QUORREL_SW_VIDEO
// set to any value, also an empty one).
bool software_video_forced();

}  // namespace quorrel
