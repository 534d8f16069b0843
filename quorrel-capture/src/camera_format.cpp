/*
 * Reduces a camera's native media types to selectable modes and picks what to open.
 * `collect_modes` merges types of equal size and nearly equal rate, then sorts them largest first.
 * `pick_default_mode` chooses a target within 1080 lines and 24 frames a second.
 * `pick_native_format` finds the native type of that size closest in rate, breaking ties by
 * subtype rank. `format_description` builds the text from the chosen format and the other formats
 * of its size. Subtypes are read from each format's media type anew on every rank or name call.
 */
#include "quorrel/capture/camera_format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorrel {

namespace {

// Areas in 64 bits: no size a platform reports can overflow them.
uint64_t area(uint32_t w, uint32_t h) { return uint64_t{w} * h; }

// Higher rate first; a rate that is not a number after every number.
bool fps_higher(float a, float b) {
  // This ordering treats two NaNs as equal, so it stays a strict weak ordering for `stable_sort`.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// Truncation towards zero into u32: negative and not-a-number give 0, too large the maximum.
uint32_t saturating_u32(float x) {
  // Written negated so that NaN, for which every comparison is false, also gives 0.
  if (!(x > 0.0f)) return 0;
  if (x >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(x);
}

struct Subtype {
  bool readable = false;
  uint32_t fourcc = 0;
  bool standard = false;
};

Subtype read_subtype(const NativeFormat& format) {
  Subtype s;
  if (!format.media_type) return s;
  media::Guid g;
  if (hr_failed(format.media_type->get_guid(media::AttributeKey::Subtype, g))) return s;
  s.readable = true;
  // Compares the whole GUID with the FOURCC form built from its own first field; only then is
  // `fourcc` meaningful.
  s.standard = g == media::fourcc_guid(g.data1);
  s.fourcc = g.data1;
  return s;
}

}  // namespace

std::string fps_text(float fps) {
  // Fixed text, so the output does not depend on how printf spells NaN or its sign.
  if (std::isnan(fps)) return "NaN";
  char buf[64];
  // Rounds to a whole number, e.g. 29.97 gives "30".
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(fps));
  return buf;
}

void sort_modes(std::vector<CaptureMode>& modes) {
  std::stable_sort(modes.begin(), modes.end(), [](const CaptureMode& a, const CaptureMode& b) {
    const uint64_t aa = area(a.width, a.height), ab = area(b.width, b.height);
    if (aa != ab) return aa > ab;
    return fps_higher(a.fps, b.fps);
  });
}

std::vector<CaptureMode> collect_modes(const std::vector<NativeFormat>& native) {
  std::vector<CaptureMode> modes;
  for (const NativeFormat& n : native) {
    const bool known = std::any_of(modes.begin(), modes.end(), [&](const CaptureMode& m) {
      // Compares only with modes already kept: 30 then 30.4 then 30.8 keeps 30 and 30.8. A NaN
      // rate never matches, so each becomes its own mode.
      return m.width == n.width && m.height == n.height && std::fabs(n.fps - m.fps) < 0.5f;
    });
    if (!known) modes.push_back(CaptureMode{n.width, n.height, n.fps});
  }
  if (modes.size() >= 2) sort_modes(modes);
  return modes;
}

std::optional<CaptureMode> pick_default_mode(const std::vector<CaptureMode>& modes) {
  std::optional<CaptureMode> best;
  for (const CaptureMode& m : modes) {
    // Negated so that a NaN rate is skipped.
    if (!(m.height <= 1080 && m.fps >= 24.0f)) continue;
    if (!best) {
      best = m;
      continue;
    }
    const uint64_t am = area(m.width, m.height), ab = area(best->width, best->height);
    // With <=, a later mode of equal area wins when its whole rate is not higher. Since modes
    // arrive sorted by descending rate, 1280x720 at 60 then at 30 ends at 30.
    if (am > ab || (am == ab && saturating_u32(m.fps) <= saturating_u32(best->fps))) best = m;
  }
  return best;
}

uint8_t subtype_rank(const NativeFormat& format) {
  const Subtype s = read_subtype(format);
  // Unreadable, non-FOURCC and unknown subtypes all get 3, ahead of YUY2 at 4; lower is preferred.
  if (!s.readable || !s.standard) return 3;
  switch (s.fourcc) {
    case media::make_fourcc('N', 'V', '1', '2'): return 0;
    case media::make_fourcc('M', 'J', 'P', 'G'): return 1;
    case media::make_fourcc('H', '2', '6', '4'): return 2;
    case media::make_fourcc('Y', 'U', 'Y', '2'): return 4;
    default: return 3;
  }
}

std::string subtype_name(const NativeFormat& format) {
  const Subtype s = read_subtype(format);
  if (!s.readable || !s.standard) return "andere";
  switch (s.fourcc) {
    case media::make_fourcc('N', 'V', '1', '2'): return "NV12";
    case media::make_fourcc('M', 'J', 'P', 'G'): return "MJPG";
    case media::make_fourcc('H', '2', '6', '4'): return "H264";
    case media::make_fourcc('Y', 'U', 'Y', '2'): return "YUY2";
    default: return "andere";
  }
}

const NativeFormat* pick_native_format(const std::vector<NativeFormat>& native, const std::optional<CaptureMode>& target) {
  if (!target) return nullptr;
  const NativeFormat* best = nullptr;
  uint32_t best_distance = 0;
  uint8_t best_rank = 0;
  for (const NativeFormat& n : native) {
    if (n.width != target->width || n.height != target->height) continue;
    const float diff = std::fabs(n.fps - target->fps);
    // Rate distance in hundredths, truncated: a target of 30 and a native rate of 25 give 500.
    const uint32_t distance = saturating_u32(diff * 100.0f);
    const uint8_t rank = subtype_rank(n);
    // Strict comparisons keep the earlier format on a full tie.
    if (!best || distance < best_distance || (distance == best_distance && rank < best_rank)) {
      best = &n;
      best_distance = distance;
      best_rank = rank;
    }
  }
  return best;
}

std::vector<std::string> describe_native_formats(const std::vector<NativeFormat>& native, uint32_t width,
                                                 uint32_t height) {
  std::vector<std::string> out;
  for (const NativeFormat& n : native) {
    if (n.width == width && n.height == height) out.push_back(subtype_name(n) + " " + fps_text(n.fps) + "fps");
  }
  return out;
}

void dedup_descriptions(std::vector<std::string>& texts) {
  // Removes only adjacent repeats; equal texts separated by another stay.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

std::string format_description(const NativeFormat* chosen, const std::vector<NativeFormat>& native) {
  // Null when there was no target or no native format of its size.
  if (!chosen) return "Kamera-Standardformat";
  std::vector<std::string> list = describe_native_formats(native, chosen->width, chosen->height);
  dedup_descriptions(list);
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) joined += ", ";
    joined += list[i];
  }
  // E.g. NV12 1280x720 at 30 among MJPG and NV12 at 30 gives "gewählt NV12 1280x720@30 aus [MJPG
  // 30fps, NV12 30fps]".
  return "gewählt " + subtype_name(*chosen) + " " + std::to_string(chosen->width) + "x" +
         std::to_string(chosen->height) + "@" + fps_text(chosen->fps) + " aus [" + joined + "]";
}

}  // namespace quorrel
