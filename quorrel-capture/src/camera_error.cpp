/*
 * Turns platform failure codes into `CameraError` values with readable text. `platform_error`
 * prefers the description the platform attached to the failure and falls back to the system
 * message for the code. `camera_error_text` then swaps a few known codes for fixed German advice
 * and appends the code in hex. The trim helpers strip Unicode white space, encoded in UTF-8, so
 * padded or empty descriptions are handled.
 */
#include "quorrel/capture/camera_error.hpp"

#include <cstdio>
#include <string_view>

namespace quorrel {

namespace {

// Fixed user texts for the codes `camera_error_text` recognizes; the busy text serves three codes.
constexpr const char* kTextAccessDenied =
    "Windows blockiert den Kamerazugriff. Einstellungen → Datenschutz und Sicherheit → Kamera → "
    "„Desktop-Apps den Zugriff auf die Kamera erlauben“ einschalten.";
constexpr const char* kTextInvalidMediaType =
    "Dieses Kameraformat wird nicht unterstützt – bitte ein anderes Format wählen.";
constexpr const char* kTextCameraBusy =
    "Die Kamera ist gerade von einem anderen Programm belegt (z. B. Discord, Browser, Windows-Kamera oder OBS). "
    "Dort die Kamera schließen – in Discord unbedingt „Quorrel“ statt der echten Webcam wählen. "
    "Quorrel versucht es automatisch weiter.";

// Length of a white-space character (Unicode White_Space) starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Yields 0 past the end, so multi-byte checks near the end of the string simply fail instead of
  // reading out of range.
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  // ASCII space and the control characters from tab to carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    const unsigned t = b(i + 2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_end(std::string_view s) {
  for (;;) {
    bool cut = false;
    // A suffix length counts only when the character starting there is white space of exactly that
    // length. For a string ending in a three-byte space, lengths 1 and 2 start on continuation
    // bytes and give 0, and length 3 matches.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (space_at(s, s.size() - len) == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    // Repeats until no suffix of up to three bytes is white space; an empty view returns at once.
    if (!cut) return s;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = space_at(s, 0);
    // Only leading white space is removed here; inner spaces stay.
    if (n == 0) break;
    s.remove_prefix(n);
  }
  return trim_end(s);
}

}  // namespace

// Only platform errors carry a code, which `text()` appends; message errors have none.
CameraError CameraError::platform(uint32_t code, std::string system_text) {
  CameraError e;
  e.code_ = code;
  e.text_ = std::move(system_text);
  return e;
}

CameraError CameraError::message(std::string text) {
  CameraError e;
  e.text_ = std::move(text);
  return e;
}

std::string hex_code(uint32_t code) {
  char buf[16];
  // Eight uppercase hex digits with leading zeros, e.g. 5 gives "0x00000005"; ten characters fit
  // in the buffer.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
  return buf;
}

std::string CameraError::text() const {
  if (!code_) return text_;
  return text_ + " (" + hex_code(*code_) + ")";
}

CameraError platform_error(media::MediaPlatform& platform, HResult code) {
  // A call that succeeded without an object has no description of its own; anything
  // pending belongs to an earlier failure.
  std::string text = platform.take_error_description();
  // Only the end is trimmed, so a system message loses its trailing line break while the text
  // before it is kept.
  if (code == 0 || trim(text).empty()) text = platform.system_message(code);
  return CameraError::platform(code_of(code), std::string(trim_end(text)));
}

CameraError camera_error_text(CameraError error) {
  // Message errors pass through unchanged.
  if (!error.is_platform()) return error;
  const uint32_t code = error.code();
  std::string text;
  switch (code) {
    case kCodeAccessDenied: text = kTextAccessDenied; break;
    case kCodeInvalidMediaType: text = kTextInvalidMediaType; break;
    case kCodeHwMftFailedStartStreaming:
    case kCodeRecordingDeviceInvalidated:
    case kCodeRecordingDevicePreempted: text = kTextCameraBusy; break;
    // Unlisted codes keep the trimmed platform text; the result is always a message, so the code
    // appears once, as "(Code 0x…)".
    default: text = std::string(trim(error.message_text())); break;
  }
  return CameraError::message(text + " (Code " + hex_code(code) + ")");
}

}  // namespace quorrel
