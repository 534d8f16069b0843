#pragma once
// The simulated media platform: cameras, native formats, failures and frames as a script
// says, and a record of every call. Unscripted it offers the moving test picture
// "Quorrel Testbild", paced at the camera's rate, so the program runs without a camera.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/capture/media_platform.hpp"

namespace quorrel::media {

enum class SimCall {
  Startup,
  Shutdown,
  CoInitialize,
  CreateAttributes,
  SetGuid,
  GetGuid,
  SetUint32,
  SetUint64,
  GetUint64,
  GetAllocatedString,
  EnumDeviceSources,
  ActivateObject,
  CreateSourceReader,
  CreateMediaType,
  GetNativeMediaType,
  SetCurrentMediaType,
  GetCurrentMediaType,
  ReadSample,
  ConvertToContiguousBuffer,
  Lock,
  Unlock,
  SourceShutdown,
};
const char* sim_call_name(SimCall call);

struct SimNativeType {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rate_numerator = 30;
  uint32_t rate_denominator = 1;
  std::optional<Guid> subtype;  // absent: the attribute cannot be read
  bool has_frame_size = true;
  bool has_frame_rate = true;
};
// fourcc null: a type whose subtype cannot be read.
SimNativeType sim_native(uint32_t width, uint32_t height, uint32_t rate_numerator, uint32_t rate_denominator,
                         const char* fourcc);

struct SimDevice {
  std::optional<std::u16string> name;  // absent: cannot be read
  std::optional<std::u16string> link;  // absent: cannot be read
  std::vector<SimNativeType> native_types;
  // What the reader delivers while no native type was chosen.
  uint32_t default_width = 640;
  uint32_t default_height = 480;
  uint32_t default_rate_numerator = 30;
  uint32_t default_rate_denominator = 1;
  bool current_type_has_size = true;
  bool current_type_has_rate = true;
  bool null_entry = false;  // the platform hands back a null activation object in its place
};
SimDevice sim_camera(std::string_view name, std::string_view link, std::vector<SimNativeType> native_types = {});

// Makes matching calls fail. Calls made for a device (activation, its source, reader,
// samples, buffers) match `device` when given; `key` narrows attribute calls.
struct SimFailure {
  SimCall call = SimCall::Startup;
  uint32_t code = 0x80004005;
  std::string device{};            // link (UTF-8); empty: any
  std::optional<AttributeKey> key{};  // attribute calls only
  int skip = 0;                    // let this many matching calls pass first
  int times = -1;                  // then fail this many (-1: all)
  bool null_object = false;        // report success and hand back no object instead
  std::string description{};       // the description attached to the failure
};

// One scripted answer of ReadSample.
struct SimRead {
  uint32_t result = 0;
  uint32_t flags = 0;
  bool has_sample = true;
  std::optional<std::vector<uint8_t>> bytes{};  // absent: the test picture at the current size
  bool blocks = false;  // waits, as a camera that stops delivering, until its device's reads are released
};

struct SimScript {
  // Enumeration n (counting from 0) lists device_lists[min(n, last)]; none: no device.
  std::vector<std::vector<SimDevice>> device_lists;
  std::vector<SimFailure> failures;
  std::map<uint32_t, std::string> system_messages;  // over the built-in few
  bool pace_frames = false;  // deliver frames at the current rate instead of at once
  bool record_calls = true;  // keep the record of calls (off for the long-running default)
};

// The unscripted platform: "Quorrel Testbild" with a few native formats, paced.
SimScript default_sim_script();

class SimMediaPlatform final : public MediaPlatform {
 public:
  explicit SimMediaPlatform(SimScript script = {});
  ~SimMediaPlatform() override;

  // Script changes, effective from the next call.
  void set_devices(std::vector<SimDevice> devices);
  void add_failure(SimFailure failure);
  void queue_reads(std::string_view link, std::vector<SimRead> reads);
  // Handed out (without a copy) by every read of that device that has nothing queued.
  void set_steady_frame(std::string_view link, std::shared_ptr<const std::vector<uint8_t>> bytes);
  // Lets the blocking reads of that device answer, now and from then on.
  void release_blocked_reads(std::string_view link);
  // Reads waiting in a blocking read right now.
  int blocked_reads() const;

  // Every call so far, one text each: the call's name, the device's link when the call
  // belongs to one, then details ("SetUINT32 LowLatency=1", "ActivateObject cam-1").
  std::vector<std::string> calls() const;
  void clear_calls();
  int started() const;       // startups minus shutdowns
  int live_objects() const;  // platform objects not yet released

  HResult startup(uint32_t version, uint32_t flags) override;
  HResult shutdown() override;
  HResult co_initialize_multithreaded() override;
  HResult create_attributes(uint32_t initial_size, std::unique_ptr<Attributes>& attributes) override;
  HResult enum_device_sources(Attributes& attributes, std::vector<std::unique_ptr<DeviceActivate>>& devices) override;
  HResult create_source_reader_from_media_source(MediaSource& source, Attributes* attributes,
                                                 std::unique_ptr<SourceReader>& reader) override;
  HResult create_media_type(std::unique_ptr<MediaType>& type) override;
  std::string take_error_description() override;
  std::string system_message(HResult code) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A free-standing media type (for building native lists by hand): video, the given subtype
// (absent: unreadable), no size or rate.
std::unique_ptr<MediaType> sim_media_type(std::optional<Guid> subtype);

// The moving test picture, blue-green-red-unused rows of `stride` bytes.
void render_test_pattern(std::span<uint8_t> bgrx, uint32_t width, uint32_t height, std::size_t stride,
                         uint64_t frame_index);

}  // namespace quorrel::media
