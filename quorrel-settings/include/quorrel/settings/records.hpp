#pragma once
// The small records that travel between the program and the settings page, and the
// training service's answer to an upload, with their JSON forms.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/settings/json/read.hpp"
#include "quorrel/settings/json/writer.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/core/camera_records.hpp"

namespace quorrel {

// The reply of get_camera_info.
struct CameraFormatList {
  std::vector<CameraFormatChoice> formats;
  std::optional<CameraFormatChoice> current;

  bool operator==(const CameraFormatList&) const = default;
};

// The reply of get_vcam_status.
struct VcamStatus {
  bool registered = false;
  bool running = false;
  bool inUse = false;
  std::optional<std::string> error;
};

// The reply of get_training_info.
struct TrainingInfo {
  bool enabled = false;
  uint64_t count = 0;
  std::string folder;
};

// The reply of pick_background_image when a picture was chosen.
struct BackgroundPick {
  std::string path;
  std::string thumbnail;  // "data:image/jpeg;base64,..."
};

// The training service's answer to one upload.
struct UploadReply {
  uint32_t count = 0;
  bool full = false;

  bool operator==(const UploadReply&) const = default;
};

// Compact JSON replies.
std::string serialize_camera_format(const CameraFormatChoice& format);
std::string serialize_camera_info(const CameraInfo& camera);
std::string serialize_camera_list(std::span<const CameraInfo> cameras);
std::string serialize_camera_format_list(const CameraFormatList& list);
std::string serialize_vcam_status(const VcamStatus& status);
std::string serialize_training_info(const TrainingInfo& info);
// null when the user cancelled the choice.
std::string serialize_background_pick(const std::optional<BackgroundPick>& pick);

// The "format" argument of set_camera_format: null gives none; an object or array is the
// record; the error text has no position.
Result<std::optional<CameraFormatChoice>> deserialize_camera_format_opt(const nlohmann::json& value);
// An optional camera format read from JSON text: the literal null gives none. Errors
// carry their position.
Result<std::optional<CameraFormatChoice>> parse_camera_format_opt(std::string_view text);

// The training service's reply body; errors are the JSON reader's, with position.
Result<UploadReply> parse_upload_reply(std::string_view body);

// Renders a format for log lines: "CameraFormatChoice { width: 1280, height: 720, fps: 30.0 }";
// an absent one is "none".
std::string describe_camera_format(const CameraFormatChoice& format);
std::string describe_camera_format(const std::optional<CameraFormatChoice>& format);

namespace json {

void write(Writer& out, const CameraFormatChoice& format);
void write(Writer& out, const std::optional<CameraFormatChoice>& format);
void write(Writer& out, const CameraInfo& camera);

Read<CameraFormatChoice> read_camera_format(View value);
// null gives none.
Read<std::optional<CameraFormatChoice>> read_optional_camera_format(View value);
// A format whose frame rate is a finite 32-bit float, as a format chosen on the settings page
// must be: a rate beyond the float range would be kept as infinity, which the settings file
// can only write as null, so the stored format would be lost at the next start.
Read<CameraFormatChoice> read_finite_camera_format(View value);

}  // namespace json
}  // namespace quorrel
