#pragma once
// Errors of camera capture: a platform failure (its 32-bit code and the system's text for
// it) or a message of our own. Only opening turns platform failures into the German texts
// users read; everything else shows an error's own text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quorrel/capture/media_platform.hpp"

namespace quorrel {

// Codes the user can act on.
inline constexpr uint32_t kCodeAccessDenied = 0x80070005;
inline constexpr uint32_t kCodeInvalidMediaType = 0xC00D36B4;
inline constexpr uint32_t kCodeHwMftFailedStartStreaming = 0xC00D3704;
inline constexpr uint32_t kCodeRecordingDeviceInvalidated = 0xC00D3EA2;
inline constexpr uint32_t kCodeRecordingDevicePreempted = 0xC00D3EA3;

class CameraError {
 public:
  static CameraError platform(uint32_t code, std::string system_text);
  static CameraError message(std::string text);

  bool is_platform() const { return code_.has_value(); }
  // The platform code (0 for a message error).
  uint32_t code() const { return code_.value_or(0); }
  // The system's text of a platform error, or the message itself.
  const std::string& message_text() const { return text_; }
  // What a caller shows when it does not translate: the message, or for a platform
  // failure its system text followed by " (0x{code})".
  std::string text() const;

  bool operator==(const CameraError&) const = default;

 private:
  std::optional<uint32_t> code_;
  std::string text_;
};

template <class T>
using CameraResult = std::expected<T, CameraError>;

inline std::unexpected<CameraError> camera_fail(std::string text) {
  return std::unexpected<CameraError>(CameraError::message(std::move(text)));
}

// A platform failure as reported just now on this thread: the platform's description of it
// when it attached one, else the system's message for the code, trailing white space removed.
CameraError platform_error(media::MediaPlatform& platform, HResult code);

// The user's text for an error of camera opening: message errors unchanged, platform
// errors as "{text} (Code 0x{CODE})".
CameraError camera_error_text(CameraError error);

// "0x" and eight upper-case hexadecimal digits.
std::string hex_code(uint32_t code);

}  // namespace quorrel
