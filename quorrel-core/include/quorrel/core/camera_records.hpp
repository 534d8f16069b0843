#pragma once
// The two camera records that capture, the settings and the settings page share.
// Their JSON forms live with the settings-page records.
#include <cstdint>
#include <string>

namespace quorrel {

// One camera as the platform lists it.
struct CameraInfo {
  std::string id;    // the device's symbolic link
  std::string name;  // its friendly name

  bool operator==(const CameraInfo&) const = default;
};

// A camera format: frame size and rate.
struct CameraFormatChoice {
  uint32_t width = 0;
  uint32_t height = 0;
  float fps = 0.0f;

  bool operator==(const CameraFormatChoice&) const = default;
};

}  // namespace quorrel
