/*
 * Writes and reads the JSON records for camera formats, camera lists, virtual camera status,
 * training info, background picks and upload replies. The writers go through json::Writer and the
 * per-type write overloads, so nested records share one output; each serialize_* function puts one
 * record in a fresh Writer and returns its text. The readers call json::read_record with a table
 * of field names whose order gives the index passed to each field lambda. The optional readers
 * turn JSON null into an empty optional before reading the record.
 */
#include "quorrel/settings/records.hpp"

#include <array>
#include <cmath>
#include <vector>

namespace quorrel {
namespace {

// Field order here fixes the index i seen by the read_camera_format lambda: 0 is width, 1 is
// height, 2 is fps.
constexpr std::array<std::string_view, 3> kFormatFields = {"width", "height", "fps"};
constexpr std::array<std::string_view, 2> kReplyFields = {"count", "full"};

// Serialises one record with a Writer in its default layout.
template <class T>
std::string compact(const T& record) {
  json::Writer out;
  json::write(out, record);
  return out.take();
}

json::Read<UploadReply> read_upload_reply(json::View value) {
  static constexpr json::StructShape kShape{"struct Reply", kReplyFields};
  // Index 0 reads count as a u32; any other index reads full as a boolean.
  return json::read_record(value, kShape, UploadReply{}, [](UploadReply& reply, std::size_t i, json::View v) {
    return i == 0 ? json::assign(reply.count, json::read_u32(v)) : json::assign(reply.full, json::read_bool(v));
  });
}

}  // namespace

namespace json {

void write(Writer& out, const CameraFormatChoice& format) {
  out.begin_object();
  out.key("width");
  out.unsigned_integer(format.width);
  out.key("height");
  out.unsigned_integer(format.height);
  out.key("fps");
  out.f32(format.fps);
  out.end_object();
}

// An absent format is written as JSON null, which read_optional_camera_format reads back as an
// empty optional.
void write(Writer& out, const std::optional<CameraFormatChoice>& format) {
  if (format) {
    write(out, *format);
  } else {
    out.null();
  }
}

void write(Writer& out, const CameraInfo& camera) {
  out.begin_object();
  out.key("id");
  out.string(camera.id);
  out.key("name");
  out.string(camera.name);
  out.end_object();
}

Read<CameraFormatChoice> read_camera_format(View value) {
  static constexpr StructShape kShape{"struct CameraFormatChoice", kFormatFields};
  return read_record(value, kShape, CameraFormatChoice{},
                     [](CameraFormatChoice& format, std::size_t i, View v) -> std::optional<ReadError> {
                       if (i == 0) return assign(format.width, read_u32(v));
                       if (i == 1) return assign(format.height, read_u32(v));
                       return assign(format.fps, read_f32(v));
                     });
}

Read<CameraFormatChoice> read_finite_camera_format(View value) {
  auto format = read_camera_format(value);
  // A read failure or a finite rate passes through unchanged; only a rate that came out as
  // infinite or NaN is refused here.
  if (!format || std::isfinite(format->fps)) return format;
  // The rate as it was given, not as the float it became.
  View fps = value;
  // The raw fps value is found in whichever form the record used: the third array item, or the
  // member named fps. If fps appears more than once, the loop keeps the last one.
  if (value.kind() == Kind::Array) fps = value.item(2);
  if (value.kind() == Kind::Object) {
    for (const ViewMember& member : value.members()) {
      if (member.key == "fps") fps = member.value;
    }
  }
  // The error carries the source offset of the fps value, so it points into the original text.
  return read_error("invalid value: " + describe(fps) + ", expected a finite f32", fps.offset());
}

Read<std::optional<CameraFormatChoice>> read_optional_camera_format(View value) {
  if (value.kind() == Kind::Null) return std::optional<CameraFormatChoice>();
  auto format = read_camera_format(value);
  // Errors from the non-null path are passed on unchanged.
  if (!format) return std::unexpected(std::move(format.error()));
  return std::optional<CameraFormatChoice>(*format);
}

}  // namespace json

std::string serialize_camera_format(const CameraFormatChoice& format) { return compact(format); }
std::string serialize_camera_info(const CameraInfo& camera) { return compact(camera); }

// Cameras are written in span order; an empty span gives "[]".
std::string serialize_camera_list(std::span<const CameraInfo> cameras) {
  json::Writer out;
  out.begin_array();
  for (const CameraInfo& camera : cameras) json::write(out, camera);
  out.end_array();
  return out.take();
}

std::string serialize_camera_format_list(const CameraFormatList& list) {
  json::Writer out;
  out.begin_object();
  out.key("formats");
  out.begin_array();
  for (const CameraFormatChoice& format : list.formats) json::write(out, format);
  out.end_array();
  out.key("current");
  // current uses the optional overload, so a missing current format is written as null.
  json::write(out, list.current);
  out.end_object();
  return out.take();
}

std::string serialize_vcam_status(const VcamStatus& status) {
  json::Writer out;
  out.begin_object();
  out.key("registered");
  out.boolean(status.registered);
  out.key("running");
  out.boolean(status.running);
  out.key("inUse");
  out.boolean(status.inUse);
  out.key("error");
  // A missing error is written as null and not left out, so the object always has four keys.
  out.optional_string(status.error);
  out.end_object();
  return out.take();
}

std::string serialize_training_info(const TrainingInfo& info) {
  json::Writer out;
  out.begin_object();
  out.key("enabled");
  out.boolean(info.enabled);
  out.key("count");
  out.unsigned_integer(info.count);
  out.key("folder");
  out.string(info.folder);
  out.end_object();
  return out.take();
}

// With no pick the whole output is the text null, not an empty object.
std::string serialize_background_pick(const std::optional<BackgroundPick>& pick) {
  json::Writer out;
  if (!pick) {
    out.null();
    return out.take();
  }
  out.begin_object();
  out.key("path");
  out.string(pick->path);
  out.key("thumbnail");
  out.string(pick->thumbnail);
  out.end_object();
  return out.take();
}

Result<std::optional<CameraFormatChoice>> deserialize_camera_format_opt(const nlohmann::json& value) {
  return json::read_from_value(value, json::read_optional_camera_format);
}

Result<std::optional<CameraFormatChoice>> parse_camera_format_opt(std::string_view text) {
  return json::read_from_text(text, json::read_optional_camera_format);
}

Result<UploadReply> parse_upload_reply(std::string_view body) { return json::read_from_text(body, read_upload_reply); }

std::string describe_camera_format(const CameraFormatChoice& format) {
  std::string fps;
  // NaN and infinities get their own spelling here, and finite rates use format_f32's shortest
  // form. For example {1920, 1080, 29.97f} reads "CameraFormatChoice { width: 1920, height: 1080,
  // fps: 29.97 }".
  if (std::isnan(format.fps)) {
    fps = "NaN";
  } else if (std::isinf(format.fps)) {
    fps = format.fps > 0 ? "inf" : "-inf";
  } else {
    fps = json::format_f32(format.fps);
  }
  return "CameraFormatChoice { width: " + std::to_string(format.width) + ", height: " + std::to_string(format.height) +
         ", fps: " + fps + " }";
}

std::string describe_camera_format(const std::optional<CameraFormatChoice>& format) {
  // An absent format is described as none.
  return format ? describe_camera_format(*format) : "none";
}

}  // namespace quorrel
