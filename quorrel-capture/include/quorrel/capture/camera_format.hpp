#pragma once
// From a camera's native media types to its distinct modes, the mode an open attempt aims
// at, the native type that best delivers it, and the text that describes the choice.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorrel/capture/media_platform.hpp"

namespace quorrel {

// One distinct frame size and rate of a camera.
struct CaptureMode {
  uint32_t width = 0;
  uint32_t height = 0;
  float fps = 0.0f;

  bool operator==(const CaptureMode&) const = default;
};

// One native media type of a camera, in the reader's order.
struct NativeFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  float fps = 0.0f;
  std::unique_ptr<media::MediaType> media_type;  // its subtype is read when needed
};

// Distinct modes (same size and a rate less than 0.5 apart count as one; the first rate
// seen is kept), sorted.
std::vector<CaptureMode> collect_modes(const std::vector<NativeFormat>& native);
// Stable: larger area first, on equal area the higher rate first (a rate that is not a
// number after every number).
void sort_modes(std::vector<CaptureMode>& modes);
// The largest mode at most 1080 lines high and at least 24 frames a second; on equal area
// the lower whole rate, on a complete tie the later mode.
std::optional<CaptureMode> pick_default_mode(const std::vector<CaptureMode>& modes);
// The native format of the target's size closest to its rate (in hundredths, truncated),
// then of the better subtype; the first one on a tie. Null when none has that size.
const NativeFormat* pick_native_format(const std::vector<NativeFormat>& native, const std::optional<CaptureMode>& target);

uint8_t subtype_rank(const NativeFormat& format);
std::string subtype_name(const NativeFormat& format);

// "{name} {fps}fps" for every native format of the given size, in order.
std::vector<std::string> describe_native_formats(const std::vector<NativeFormat>& native, uint32_t width,
                                                 uint32_t height);
// Removes every text equal to the one just before it.
void dedup_descriptions(std::vector<std::string>& texts);
// "Kamera-Standardformat" without a chosen format, else
// "gewählt {name} {w}x{h}@{fps} aus [{list}]".
std::string format_description(const NativeFormat* chosen, const std::vector<NativeFormat>& native);

// A frame rate with no decimal places, rounded to the nearest whole number.
std::string fps_text(float fps);

}  // namespace quorrel
