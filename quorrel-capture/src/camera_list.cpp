/*
 * Lists video capture devices through the media platform. `enumerate_video_devices` asks for
 * activation objects selected by the video capture source type and drops null entries.
 * `enumerate_cameras` runs that between platform startup and shutdown and reads each device's name
 * and link.
 */
#include "quorrel/capture/camera_list.hpp"

#include "quorrel/capture/utf16.hpp"

namespace quorrel {

namespace {

// A failed read and text with an unpaired surrogate both give an empty string, so callers cannot
// tell them apart.
std::string read_text(media::Attributes& attributes, media::AttributeKey key) {
  std::u16string raw;
  if (hr_failed(attributes.get_allocated_string(key, raw))) return {};
  return utf16_to_utf8(raw).value_or(std::string{});
}

}  // namespace

CameraResult<std::vector<std::unique_ptr<media::DeviceActivate>>> enumerate_video_devices(
    media::MediaPlatform& platform) {
  std::unique_ptr<media::Attributes> attributes;
  if (HResult hr = platform.create_attributes(1, attributes); hr_failed(hr))
    return std::unexpected(platform_error(platform, hr));
  // Success without an object becomes a message error, not a platform error.
  if (!attributes) return camera_fail("MFCreateAttributes returned null");
  if (HResult hr = attributes->set_guid(media::AttributeKey::SourceType, media::kSourceTypeVideoCapture); hr_failed(hr))
    return std::unexpected(platform_error(platform, hr));
  std::vector<std::unique_ptr<media::DeviceActivate>> all;
  if (HResult hr = platform.enum_device_sources(*attributes, all); hr_failed(hr))
    return std::unexpected(platform_error(platform, hr));
  std::vector<std::unique_ptr<media::DeviceActivate>> devices;
  devices.reserve(all.size());
  for (auto& d : all) {
    // Null entries are dropped; the others keep the platform's order.
    if (d) devices.push_back(std::move(d));
  }
  return devices;
}

CameraResult<std::vector<CameraInfo>> enumerate_cameras(media::MediaPlatform& platform) {
  // When startup fails, the function returns before any shutdown is attempted.
  if (HResult hr = platform.startup(media::kMfVersion, media::kMfStartupFull); hr_failed(hr))
    return std::unexpected(platform_error(platform, hr));
  CameraResult<std::vector<CameraInfo>> result;
  {
    auto devices = enumerate_video_devices(platform);
    if (!devices) {
      result = std::unexpected(std::move(devices.error()));
    } else {
      std::vector<CameraInfo> list;
      list.reserve(devices->size());
      for (auto& d : *devices) {
        CameraInfo info;
        info.name = read_text(*d, media::AttributeKey::FriendlyName);
        info.id = read_text(*d, media::AttributeKey::SymbolicLink);
        list.push_back(std::move(info));
      }
      result = std::move(list);
    }
  }  // every activation object is released before the platform shuts down
  (void)platform.shutdown();
  // Shutdown has run by now whether listing succeeded or not; its own result is ignored.
  return result;
}

// The temporary shared pointer keeps the current platform alive for the whole call.
CameraResult<std::vector<CameraInfo>> enumerate_cameras() { return enumerate_cameras(*media::current_media_platform()); }

}  // namespace quorrel
