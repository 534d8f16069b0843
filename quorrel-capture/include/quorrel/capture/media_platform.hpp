#pragma once
// The media platform as camera capture sees it: the few calls of the system's media
// framework that listing, opening and reading a camera need, each answering a
// result code in the system's 32-bit form (negative = failure). An object a call
// hands back arrives through an out parameter and may be missing even when the call
// reports success; callers decide what that means. Objects are released when their
// owner drops them.
//
// On Windows the implementation calls Media Foundation; elsewhere the default is the
// simulated platform (sim_media_platform.hpp), which tests script.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorrel {

using HResult = int32_t;

constexpr bool hr_failed(HResult hr) { return hr < 0; }
constexpr bool hr_succeeded(HResult hr) { return hr >= 0; }
constexpr HResult hr_from_code(uint32_t code) { return static_cast<HResult>(code); }
constexpr uint32_t code_of(HResult hr) { return static_cast<uint32_t>(hr); }

namespace media {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  bool operator==(const Guid&) const = default;
};

// The subtype form {FOURCC-0000-0010-8000-00AA00389B71}, first character in the lowest byte.
constexpr Guid fourcc_guid(uint32_t fourcc) {
  return Guid{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
constexpr uint32_t make_fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

inline constexpr Guid kMediaTypeVideo = fourcc_guid(make_fourcc('v', 'i', 'd', 's'));
inline constexpr Guid kVideoFormatRgb32 = fourcc_guid(22);  // four bytes a pixel: blue, green, red, unused
inline constexpr Guid kSourceTypeVideoCapture{0x8ac3587a, 0x4ae7, 0x42d8, {0x99, 0xe0, 0x0a, 0x60, 0x13, 0xee, 0xf9, 0x0f}};

inline constexpr uint32_t kMfVersion = 0x00020070;
inline constexpr uint32_t kMfStartupFull = 0;
inline constexpr uint32_t kFirstVideoStream = 0xFFFFFFFC;

// Stream flags of a sample read.
inline constexpr uint32_t kReadFlagError = 0x1;
inline constexpr uint32_t kReadFlagEndOfStream = 0x2;
inline constexpr uint32_t kReadFlagStreamTick = 0x100;

// The attribute keys capture uses; each implementation maps them to the platform's own.
enum class AttributeKey {
  SourceType,                   // device source type (GUID)
  FriendlyName,                 // device friendly name (string)
  SymbolicLink,                 // video capture device symbolic link (string)
  EnableAdvancedVideoProcessing,// source reader (UINT32)
  EnableVideoProcessing,        // source reader (UINT32)
  LowLatency,                   // (UINT32)
  MajorType,                    // media type (GUID)
  Subtype,                      // media type (GUID)
  FrameSize,                    // media type (UINT64: width << 32 | height)
  FrameRate,                    // media type (UINT64: numerator << 32 | denominator)
};
const char* attribute_key_name(AttributeKey key);

class Attributes {
 public:
  virtual ~Attributes() = default;
  virtual HResult set_guid(AttributeKey key, const Guid& value) = 0;
  virtual HResult get_guid(AttributeKey key, Guid& value) = 0;
  virtual HResult set_uint32(AttributeKey key, uint32_t value) = 0;
  virtual HResult set_uint64(AttributeKey key, uint64_t value) = 0;
  virtual HResult get_uint64(AttributeKey key, uint64_t& value) = 0;
  // The platform's UTF-16 text, as it stands (not checked); the platform's copy is freed inside.
  virtual HResult get_allocated_string(AttributeKey key, std::u16string& value) = 0;
};

class MediaType : public Attributes {};

class MediaSource {
 public:
  virtual ~MediaSource() = default;
  virtual HResult shutdown() = 0;
};

// One device as the platform enumerates it; activation creates its media source.
class DeviceActivate : public Attributes {
 public:
  virtual HResult activate_source(std::unique_ptr<MediaSource>& source) = 0;
};

class MediaBuffer {
 public:
  virtual ~MediaBuffer() = default;
  virtual HResult lock(uint8_t*& data, uint32_t& max_length, uint32_t& current_length) = 0;
  virtual HResult unlock() = 0;
};

class MediaSample {
 public:
  virtual ~MediaSample() = default;
  virtual HResult convert_to_contiguous_buffer(std::unique_ptr<MediaBuffer>& buffer) = 0;
};

class SourceReader {
 public:
  virtual ~SourceReader() = default;
  virtual HResult get_native_media_type(uint32_t stream, uint32_t index, std::unique_ptr<MediaType>& type) = 0;
  virtual HResult set_current_media_type(uint32_t stream, MediaType& type) = 0;
  virtual HResult get_current_media_type(uint32_t stream, std::unique_ptr<MediaType>& type) = 0;
  virtual HResult read_sample(uint32_t stream, uint32_t control_flags, uint32_t& actual_stream, uint32_t& stream_flags,
                              int64_t& timestamp, std::unique_ptr<MediaSample>& sample) = 0;
};

class MediaPlatform {
 public:
  virtual ~MediaPlatform() = default;

  virtual HResult startup(uint32_t version, uint32_t flags) = 0;
  virtual HResult shutdown() = 0;
  // Enters the multithreaded COM apartment on the calling thread.
  virtual HResult co_initialize_multithreaded() = 0;

  virtual HResult create_attributes(uint32_t initial_size, std::unique_ptr<Attributes>& attributes) = 0;
  // Every activation object of the devices the attributes select, in the platform's order;
  // entries may be null. The platform's array is freed inside.
  virtual HResult enum_device_sources(Attributes& attributes, std::vector<std::unique_ptr<DeviceActivate>>& devices) = 0;
  virtual HResult create_source_reader_from_media_source(MediaSource& source, Attributes* attributes,
                                                         std::unique_ptr<SourceReader>& reader) = 0;
  virtual HResult create_media_type(std::unique_ptr<MediaType>& type) = 0;

  // The description the platform attached to the failure just reported on this thread
  // (empty when there is none); asking consumes it.
  virtual std::string take_error_description() = 0;
  // The operating system's message for a code, as UTF-8 (empty when it has none).
  virtual std::string system_message(HResult code) = 0;
};

// The platform of this build: Media Foundation on Windows, the simulated camera elsewhere.
std::shared_ptr<MediaPlatform> default_media_platform();

// The platform capture uses when the caller names none. Starts as the default platform.
std::shared_ptr<MediaPlatform> current_media_platform();
// Replaces it (null: back to the default) and answers the one it replaced.
std::shared_ptr<MediaPlatform> set_media_platform(std::shared_ptr<MediaPlatform> platform);

// Installs a platform for the lifetime of the object (tests).
class ScopedMediaPlatform {
 public:
  explicit ScopedMediaPlatform(std::shared_ptr<MediaPlatform> platform)
      : previous_(set_media_platform(std::move(platform))) {}
  ~ScopedMediaPlatform() { set_media_platform(std::move(previous_)); }
  ScopedMediaPlatform(const ScopedMediaPlatform&) = delete;
  ScopedMediaPlatform& operator=(const ScopedMediaPlatform&) = delete;

 private:
  std::shared_ptr<MediaPlatform> previous_;
};

}  // namespace media
}  // namespace quorrel
