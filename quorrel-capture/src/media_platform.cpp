/*
 * Chooses which media platform the capture code uses. There is a process-wide default, Media
 * Foundation on Windows and the simulated platform elsewhere. A caller can override it through
 * set_media_platform, and current_media_platform returns the override when one is set, else the
 * default.
 */
#include "quorrel/capture/media_platform.hpp"

#include <mutex>
#include <utility>

#ifdef _WIN32
#include "platform/mf/mf_media_platform.hpp"
#else
#include "quorrel/capture/sim_media_platform.hpp"
#endif

namespace quorrel::media {

const char* attribute_key_name(AttributeKey key) {
  switch (key) {
    case AttributeKey::SourceType: return "SourceType";
    case AttributeKey::FriendlyName: return "FriendlyName";
    case AttributeKey::SymbolicLink: return "SymbolicLink";
    case AttributeKey::EnableAdvancedVideoProcessing: return "EnableAdvancedVideoProcessing";
    case AttributeKey::EnableVideoProcessing: return "EnableVideoProcessing";
    case AttributeKey::LowLatency: return "LowLatency";
    case AttributeKey::MajorType: return "MajorType";
    case AttributeKey::Subtype: return "Subtype";
    case AttributeKey::FrameSize: return "FrameSize";
    case AttributeKey::FrameRate: return "FrameRate";
  }
  return "?";
}

// Built once, on the first call, and shared from then on.
std::shared_ptr<MediaPlatform> default_media_platform() {
  static const std::shared_ptr<MediaPlatform> platform =
#ifdef _WIN32
      make_mf_media_platform();
#else
      std::make_shared<SimMediaPlatform>(default_sim_script());
#endif
  return platform;
}

namespace {
std::mutex g_mutex;
std::shared_ptr<MediaPlatform> g_current;
}  // namespace

std::shared_ptr<MediaPlatform> current_media_platform() {
  {
    std::lock_guard lock(g_mutex);
    // The lock is released before default_media_platform runs.
    if (g_current) return g_current;
  }
  return default_media_platform();
}

// Returns the previous override; passing null brings back the default.
std::shared_ptr<MediaPlatform> set_media_platform(std::shared_ptr<MediaPlatform> platform) {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_current, std::move(platform));
}

}  // namespace quorrel::media
