/*
 * Opens a camera for capture by trying each listed device in turn with a fixed ladder of reader
 * settings until one delivers a frame. open_camera puts the wanted id first and runs try_attempt
 * on each device. It uses the requested format and then the default mode, each with advanced and
 * then plain video processing, and skips repeats. try_attempt finds the device by symbolic link,
 * builds a source reader that outputs RGB32, picks a native format, and proves the setup by
 * reading one full frame. CameraCapture owns the reader, the source and a platform reference; drop
 * shuts the source down and clears every field.
 */
#include "quorrel/capture/camera_open.hpp"

#include <cstdlib>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

#include "quorrel/capture/camera_list.hpp"
#include "quorrel/capture/frame_read.hpp"
#include "quorrel/capture/utf16.hpp"

namespace quorrel {

using media::AttributeKey;
using media::MediaPlatform;

namespace {

// Returned by open_camera when the camera list is empty.
constexpr const char* kNoCamera = "Keine Kamera angeschlossen – bitte eine Kamera per USB anschließen";
// Returned by find_device_activate when no current device's symbolic link matches the wanted id.
constexpr const char* kCameraGone = "Kamera nicht mehr angeschlossen";
constexpr const char* kAttributesNull = "MFCreateAttributes returned null";
constexpr const char* kNoFrameSize = "Kamera liefert keine Bildgröße";
constexpr const char* kCouldNotOpen = "Kamera konnte nicht geöffnet werden";

// Wraps the platform_error built for hr as the error side of a CameraResult.
std::unexpected<CameraError> platform_failure(MediaPlatform& platform, HResult hr) {
  return std::unexpected(platform_error(platform, hr));
}

// A call that reported success but handed back no object.
std::unexpected<CameraError> missing_object(MediaPlatform& platform) { return platform_failure(platform, 0); }

// Decides which errors make further attempts on the same device pointless: only platform errors
// with one of these four codes. open_camera then ends that device's ladder, keeps this error as
// the device's report and moves on to the next device.
bool ends_device_attempts(const CameraError& error) {
  if (!error.is_platform()) return false;
  switch (error.code()) {
    case kCodeAccessDenied:
    case kCodeHwMftFailedStartStreaming:
    case kCodeRecordingDeviceInvalidated:
    case kCodeRecordingDevicePreempted: return true;
    default: return false;
  }
}

// Enumerates video devices afresh and returns the activation object whose symbolic link, converted
// from UTF-16 to UTF-8, equals id. Each non-matching entry is reset as the loop passes it.
// Enumeration errors pass through unchanged, and no match gives kCameraGone.
CameraResult<std::unique_ptr<media::DeviceActivate>> find_device_activate(MediaPlatform& platform,
                                                                          const std::string& id) {
  auto devices = enumerate_video_devices(platform);
  if (!devices) return std::unexpected(std::move(devices.error()));
  for (auto& device : *devices) {
    std::u16string raw;
    // A device whose link can't be read or converted is skipped, not reported.
    if (hr_succeeded(device->get_allocated_string(AttributeKey::SymbolicLink, raw))) {
      const auto link = utf16_to_utf8(raw);
      if (link && *link == id) return std::move(device);  // the rest of the list goes with `devices`
    }
    device.reset();
  }
  return camera_fail(kCameraGone);
}

HResult set_current_media_type(media::SourceReader& reader, media::MediaType& type) {
  return reader.set_current_media_type(media::kFirstVideoStream, type);
}

// FrameSize packs the width in the high 32 bits and the height in the low 32, so
// 0x00000280000001E0 gives {640, 480}. An absent or unreadable attribute gives nothing.
std::optional<std::pair<uint32_t, uint32_t>> read_frame_size(media::MediaType& type) {
  uint64_t size = 0;
  if (hr_failed(type.get_uint64(AttributeKey::FrameSize, size))) return std::nullopt;
  return std::pair{static_cast<uint32_t>(size >> 32), static_cast<uint32_t>(size)};
}

// Works like read_frame_size and also reads FrameRate, packed as numerator high and denominator
// low, so 30000/1001 gives about 29.97 fps. A zero denominator gives nothing rather than a
// division by zero.
std::optional<CaptureMode> read_frame_info(media::MediaType& type) {
  const auto size = read_frame_size(type);
  uint64_t rate = 0;
  if (!size || hr_failed(type.get_uint64(AttributeKey::FrameRate, rate))) return std::nullopt;
  const uint32_t num = static_cast<uint32_t>(rate >> 32), den = static_cast<uint32_t>(rate);
  if (den == 0) return std::nullopt;
  return CaptureMode{size->first, size->second, static_cast<float>(num) / static_cast<float>(den)};
}

// Walks native type indices from 0 until the reader fails or returns no type. It keeps each type
// that has a frame size and a nonzero rate denominator, together with its media type object so
// that object can later be set on the reader. Types lacking these are skipped, but the walk goes
// on.
std::vector<NativeFormat> read_native_formats(media::SourceReader& reader) {
  std::vector<NativeFormat> natives;
  for (uint32_t i = 0;; ++i) {
    std::unique_ptr<media::MediaType> type;
    if (hr_failed(reader.get_native_media_type(media::kFirstVideoStream, i, type)) || !type) break;
    uint64_t size = 0, rate = 0;
    if (hr_failed(type->get_uint64(AttributeKey::FrameSize, size))) continue;
    if (hr_failed(type->get_uint64(AttributeKey::FrameRate, rate))) continue;
    const uint32_t num = static_cast<uint32_t>(rate >> 32), den = static_cast<uint32_t>(rate);
    if (den == 0) continue;
    natives.push_back(NativeFormat{static_cast<uint32_t>(size >> 32), static_cast<uint32_t>(size),
                                   static_cast<float>(num) / static_cast<float>(den), std::move(type)});
    if (i == UINT32_MAX) break;
  }
  return natives;
}

// Copies one 64-bit attribute unchanged from one type to another.
HResult copy_uint64(media::MediaType& from, media::MediaType& to, AttributeKey key) {
  uint64_t value = 0;
  // A failed read is returned before anything is written to the target type.
  if (HResult hr = from.get_uint64(key, value); hr_failed(hr)) return hr;
  return to.set_uint64(key, value);
}

// Makes one attempt on one device with one format choice and one processing mode. The order
// matters. Startup comes before any platform object, and the reader attributes come before the
// reader. The chosen native type is set before the RGB32 output type. The current type is read
// back last because the reader settles the final frame size. Success is reported only after a full
// frame has been read through the new capture.
CameraResult<CameraCapture> try_attempt(const std::shared_ptr<MediaPlatform>& platform_ptr, const CameraInfo& entry,
                                        const CaptureAttempt& attempt) {
  MediaPlatform& platform = *platform_ptr;
  (void)platform.co_initialize_multithreaded();
  // Started for the life of the process: never shut down here.
  if (HResult hr = platform.startup(media::kMfVersion, media::kMfStartupFull); hr_failed(hr))
    return platform_failure(platform, hr);

  auto activate = find_device_activate(platform, entry.id);
  if (!activate) return std::unexpected(std::move(activate.error()));

  std::unique_ptr<media::MediaSource> source;
  if (HResult hr = (*activate)->activate_source(source); hr_failed(hr)) return platform_failure(platform, hr);
  if (!source) return missing_object(platform);

  std::unique_ptr<media::Attributes> attributes;
  if (HResult hr = platform.create_attributes(2, attributes); hr_failed(hr)) return platform_failure(platform, hr);
  if (!attributes) return camera_fail(kAttributesNull);
  // Advanced processing is asked for only when the attempt wants it and QUORREL_SW_VIDEO is not
  // set; otherwise plain video processing is used. Either key is set to 1 alongside low latency.
  const AttributeKey processing = attempt.advanced && !software_video_forced()
                                      ? AttributeKey::EnableAdvancedVideoProcessing
                                      : AttributeKey::EnableVideoProcessing;
  if (HResult hr = attributes->set_uint32(processing, 1); hr_failed(hr)) return platform_failure(platform, hr);
  if (HResult hr = attributes->set_uint32(AttributeKey::LowLatency, 1); hr_failed(hr))
    return platform_failure(platform, hr);

  std::unique_ptr<media::SourceReader> reader;
  if (HResult hr = platform.create_source_reader_from_media_source(*source, attributes.get(), reader); hr_failed(hr))
    return platform_failure(platform, hr);
  if (!reader) return missing_object(platform);

  // natives owns the native media type objects, and chosen points into it, so it must outlive
  // every use of chosen.
  const std::vector<NativeFormat> natives = read_native_formats(*reader);
  std::vector<CaptureMode> modes = collect_modes(natives);
  // An explicit format from the caller wins; otherwise pick_default_mode chooses among the
  // collected modes and may give none.
  const std::optional<CaptureMode> target =
      attempt.format ? std::optional<CaptureMode>(CaptureMode{attempt.format->width, attempt.format->height,
                                                              attempt.format->fps})
                     : pick_default_mode(modes);
  // chosen may be null. In that case no native type is set and only the video major type and RGB32
  // subtype are requested.
  const NativeFormat* chosen = pick_native_format(natives, target);
  std::string description = format_description(chosen, natives);

  std::unique_ptr<media::MediaType> output;
  if (HResult hr = platform.create_media_type(output); hr_failed(hr)) return platform_failure(platform, hr);
  if (!output) return missing_object(platform);
  if (HResult hr = output->set_guid(AttributeKey::MajorType, media::kMediaTypeVideo); hr_failed(hr))
    return platform_failure(platform, hr);
  if (HResult hr = output->set_guid(AttributeKey::Subtype, media::kVideoFormatRgb32); hr_failed(hr))
    return platform_failure(platform, hr);
  // Setting the native type first fixes what the device delivers. Copying its FrameSize and
  // FrameRate into the output type asks the conversion to keep that size and rate.
  if (chosen) {
    if (HResult hr = set_current_media_type(*reader, *chosen->media_type); hr_failed(hr))
      return platform_failure(platform, hr);
    if (HResult hr = copy_uint64(*chosen->media_type, *output, AttributeKey::FrameSize); hr_failed(hr))
      return platform_failure(platform, hr);
    if (HResult hr = copy_uint64(*chosen->media_type, *output, AttributeKey::FrameRate); hr_failed(hr))
      return platform_failure(platform, hr);
  }
  if (HResult hr = set_current_media_type(*reader, *output); hr_failed(hr)) return platform_failure(platform, hr);

  std::unique_ptr<media::MediaType> current_type;
  if (HResult hr = reader->get_current_media_type(media::kFirstVideoStream, current_type); hr_failed(hr))
    return platform_failure(platform, hr);
  if (!current_type) return missing_object(platform);
  // The frame size comes from the type the reader actually settled on, not from the target, since
  // the two may differ.
  const auto size = read_frame_size(*current_type);
  if (!size) return camera_fail(kNoFrameSize);

  CameraCapture capture;
  capture.id = entry.id;
  capture.name = entry.name;
  capture.description = std::move(description);
  capture.modes = std::move(modes);
  // current stays empty if the rate is missing or has a zero denominator, while width and height
  // are known to be set.
  capture.current = read_frame_info(*current_type);
  capture.width = size->first;
  capture.height = size->second;
  // The capture holds its own reference to the platform, so the platform lives as long as the
  // reader and source it made.
  capture.platform = platform_ptr;
  capture.reader = std::move(reader);
  capture.source = std::move(source);

  // The attempt counts only if a full frame can be read. Otherwise drop shuts this source down
  // before the error is returned and the next attempt begins.
  auto test = read_frame_full(capture);
  if (!test) {
    capture.drop();
    return std::unexpected(std::move(test.error()));
  }
  return capture;
}

// Builds the label used in the attempt log: "Standard" for the default mode, or width x height
// followed by "@" and fps_text of the rate, as in 1280x720@ and the rate text.
std::string attempt_choice(const CaptureAttempt& attempt) {
  if (!attempt.format) return "Standard";
  return std::to_string(attempt.format->width) + "x" + std::to_string(attempt.format->height) + "@" +
         fps_text(attempt.format->fps);
}

}  // namespace

// Returns true when QUORREL_SW_VIDEO exists in the environment, whatever its value, including an
// empty one.
bool software_video_forced() {
#ifdef _WIN32
  // The C runtime's copy of the environment may drop a variable set to nothing; ask the system.
  wchar_t value[2];
  // Clearing the last error first ties the not-found check below to this call alone.
  SetLastError(ERROR_SUCCESS);
  // Two characters suffice because only presence matters. A longer value makes the call return the
  // size it needs, which is nonzero.
  const DWORD n = GetEnvironmentVariableW(L"QUORREL_SW_VIDEO", value, 2);
  // A zero result with ERROR_SUCCESS is the empty-value case and counts as set, and so does any
  // error other than not-found.
  return n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
#else
  return std::getenv("QUORREL_SW_VIDEO") != nullptr;
#endif
}

// Releases this capture's own camera through drop before taking over other's members. other's
// reader, source and platform end empty, while current, width and height are copied.
CameraCapture& CameraCapture::operator=(CameraCapture&& other) noexcept {
  if (this != &other) {
    drop();
    id = std::move(other.id);
    name = std::move(other.name);
    description = std::move(other.description);
    attempt_log = std::move(other.attempt_log);
    modes = std::move(other.modes);
    current = other.current;
    reader = std::move(other.reader);
    source = std::move(other.source);
    width = other.width;
    height = other.height;
    platform = std::move(other.platform);
  }
  return *this;
}

// Going out of scope shuts the capture's source down through drop.
CameraCapture::~CameraCapture() { drop(); }

void CameraCapture::drop() {
  // The source is shut down, with the result ignored, before the reader and source are released.
  if (source) (void)source->shutdown();
  reader.reset();
  source.reset();
  id.clear();
  name.clear();
  description.clear();
  attempt_log.clear();
  modes.clear();
  current.reset();
  // The platform is released last, after both objects it made are gone.
  platform.reset();
}

// Returns the first capture that opens, with that device's earlier failed attempts in attempt_log.
// If every device fails, the error comes from the last device tried. It is that device's stopping
// error, else its last attempt's error, else kCouldNotOpen.
CameraResult<CameraCapture> open_camera(const std::shared_ptr<MediaPlatform>& platform,
                                        const std::optional<std::string>& wanted_id,
                                        const std::optional<CameraFormatChoice>& format) {
  auto cameras = enumerate_cameras(*platform);
  if (!cameras) return std::unexpected(std::move(cameras.error()));
  if (cameras->empty()) return camera_fail(kNoCamera);

  // With wanted_id set, matching entries come first and the rest follow in list order; an id that
  // matches nothing leaves plain list order.
  std::vector<const CameraInfo*> order;
  if (wanted_id) {
    for (const CameraInfo& c : *cameras)
      if (c.id == *wanted_id) order.push_back(&c);
    for (const CameraInfo& c : *cameras)
      if (c.id != *wanted_id) order.push_back(&c);
  } else {
    for (const CameraInfo& c : *cameras) order.push_back(&c);
  }

  // With a format there are four attempts: requested advanced, requested plain, default advanced,
  // default plain. Without one, the last two equal the first two and are skipped, so each device
  // gets two.
  const CaptureAttempt attempts[] = {{format, true}, {format, false}, {std::nullopt, true}, {std::nullopt, false}};
  std::optional<CameraError> device_error;
  for (const CameraInfo* entry : order) {
    std::vector<CaptureAttempt> made;
    std::string log;
    std::optional<CameraError> last_error;
    std::optional<CameraError> stopped;
    for (const CaptureAttempt& attempt : attempts) {
      bool repeat = false;
      // A linear check over at most four entries, using CaptureAttempt's equality.
      for (const CaptureAttempt& m : made) repeat = repeat || m == attempt;
      if (repeat) continue;
      made.push_back(attempt);

      auto result = try_attempt(platform, *entry, attempt);
      if (result) {
        // The log lists only this device's earlier failures, joined by "; ".
        result->attempt_log = std::move(log);
        return result;
      }
      CameraError error = std::move(result.error());
      // A stopping error ends this device's ladder at once and is not added to the log.
      if (ends_device_attempts(error)) {
        stopped = std::move(error);
        break;
      }
      if (!log.empty()) log += "; ";
      // Each entry takes the form attempt label, then " (erweitert=true): " or "
      // (erweitert=false): ", then the error text.
      log += attempt_choice(attempt) + " (erweitert=" + (attempt.advanced ? "true" : "false") + "): " + error.text();
      last_error = std::move(error);
    }
    if (stopped) {
      // Each device overwrites device_error, so only the last device's failure survives the loop.
      device_error = camera_error_text(std::move(*stopped));
    } else {
      device_error = camera_error_text(last_error ? std::move(*last_error) : CameraError::message(kCouldNotOpen));
    }
  }
  return std::unexpected(device_error ? std::move(*device_error) : CameraError::message(kCouldNotOpen));
}

CameraResult<CameraCapture> open_camera(const std::optional<std::string>& wanted_id,
                                        const std::optional<CameraFormatChoice>& format) {
  return open_camera(media::current_media_platform(), wanted_id, format);
}

}  // namespace quorrel
