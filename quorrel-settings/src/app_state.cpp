/*
 * Reads and writes the settings record as JSON. read_app_state walks an object through read_field,
 * which maps each position in kFields to one member of AppState, and the writer emits the same
 * keys in the same order, so a written record reads back. Text values are held to
 * kMaxSettingsTextBytes on reading, through check_text_length, and texts_fit measures a record
 * against the same bound. The value-form helpers reach nlohmann::json by way of the compact text.
 */
#include "quorrel/settings/app_state.hpp"

#include <algorithm>
#include <array>
#include <variant>

namespace quorrel {
namespace {

// Position here is the index read_field switches on: 0 is background, and 14, the last, falls to
// the default case as installId. Reordering or inserting a name shifts every field after it.
constexpr std::array<std::string_view, 15> kFields = {
    "background",   "autostart",       "orientation", "cameraId", "subject",       "engine",
    "maxDistance",  "cameraFormat",    "matteHdFailed", "collectTraining", "otherPeople", "showMask",
    "shareTraining", "shareConsent",   "installId"};
constexpr std::array<std::string_view, 2> kOrientationFields = {"rotation", "mirror"};

json::Read<Orientation> read_orientation(json::View value) {
  static constexpr json::StructShape kShape{"struct Orientation", kOrientationFields};
  // Index 0 is rotation; any other index, which with two names can only be 1, is mirror.
  return json::read_record(value, kShape, Orientation{}, [](Orientation& o, std::size_t i, json::View v) {
    return i == 0 ? json::assign(o.rotation, json::read_rotation(v)) : json::assign(o.mirror, json::read_bool(v));
  });
}

std::optional<json::ReadError> check_text_length(std::size_t bytes, json::View value) {
  // A text of exactly kMaxSettingsTextBytes still passes. The error carries the value's offset, so
  // it can be rendered with a line and column.
  if (bytes <= kMaxSettingsTextBytes) return std::nullopt;
  return json::ReadError{"invalid length " + std::to_string(bytes) + ", expected a string of at most " +
                             std::to_string(kMaxSettingsTextBytes) + " bytes",
                         value.offset()};
}

std::optional<json::ReadError> assign_text(std::optional<std::string>& field, json::View value) {
  auto text = json::read_optional_string(value);
  // A null leaves the field absent and needs no check. Only a present string is measured, and a
  // too-long one returns before assign, so the field keeps the value it had.
  if (text && *text) {
    if (auto error = check_text_length((*text)->size(), value)) return error;
  }
  return json::assign(field, std::move(text));
}

std::optional<json::ReadError> assign_background(BackgroundChoice& field, json::View value) {
  auto choice = json::read_background_choice(value);
  if (choice) {
    // Blur and colour carry no text, so only an image path is measured.
    if (const auto* image = std::get_if<BackgroundChoice::Image>(&choice->value)) {
      if (auto error = check_text_length(image->path.size(), value)) return error;
    }
  }
  return json::assign(field, std::move(choice));
}

std::optional<json::ReadError> read_field(AppState& s, std::size_t index, json::View v) {
  using namespace json;
  switch (index) {
    case 0: return assign_background(s.background, v);
    case 1: return assign(s.autostart, read_bool(v));
    case 2: return assign(s.orientation, read_orientation(v));
    case 3: return assign_text(s.cameraId, v);
    case 4: return assign(s.subject, read_subject_mode(v));
    case 5: return assign(s.engine, read_engine_choice(v));
    case 6: return assign(s.maxDistance, read_max_distance(v));
    case 7: return assign(s.cameraFormat, read_optional_camera_format(v));
    case 8: return assign_text(s.matteHdFailed, v);
    case 9: return assign(s.collectTraining, read_bool(v));
    case 10: return assign(s.otherPeople, read_bool(v));
    case 11: return assign(s.showMask, read_bool(v));
    case 12: return assign(s.shareTraining, read_bool(v));
    case 13: return assign(s.shareConsent, read_u32(v));
    // Index 14, installId, the last name in kFields.
    default: return assign_text(s.installId, v);
  }
}

}  // namespace

bool texts_fit(const AppState& state) {
  std::size_t longest = 0;
  // An absent text adds nothing, so a record with no texts and no image background always fits.
  for (const auto* text : {&state.cameraId, &state.matteHdFailed, &state.installId}) {
    if (*text) longest = std::max(longest, (*text)->size());
  }
  if (const auto* image = std::get_if<BackgroundChoice::Image>(&state.background.value)) {
    longest = std::max(longest, image->path.size());
  }
  return longest <= kMaxSettingsTextBytes;
}

namespace json {

void write(Writer& out, const AppState& s) {
  out.begin_object();
  out.key("background");
  write(out, s.background);
  out.key("autostart");
  out.boolean(s.autostart);
  out.key("orientation");
  // Orientation is written inline, with the two keys kOrientationFields reads back.
  out.begin_object();
  out.key("rotation");
  write(out, s.orientation.rotation);
  out.key("mirror");
  out.boolean(s.orientation.mirror);
  out.end_object();
  out.key("cameraId");
  out.optional_string(s.cameraId);
  out.key("subject");
  write(out, s.subject);
  out.key("engine");
  write(out, s.engine);
  out.key("maxDistance");
  write(out, s.maxDistance);
  out.key("cameraFormat");
  write(out, s.cameraFormat);
  out.key("matteHdFailed");
  out.optional_string(s.matteHdFailed);
  out.key("collectTraining");
  out.boolean(s.collectTraining);
  out.key("otherPeople");
  out.boolean(s.otherPeople);
  out.key("showMask");
  out.boolean(s.showMask);
  out.key("shareTraining");
  out.boolean(s.shareTraining);
  out.key("shareConsent");
  out.unsigned_integer(s.shareConsent);
  out.key("installId");
  out.optional_string(s.installId);
  out.end_object();
}

Read<AppState> read_app_state(View value) {
  // The true lets members be missing: they keep their AppState{} defaults. Keys not in kFields are
  // skipped by read_struct.
  static constexpr StructShape kShape{"struct AppState", kFields, true};
  return read_record(value, kShape, AppState{}, read_field);
}

}  // namespace json

std::string serialize_app_state(const AppState& state) {
  json::Writer out;
  json::write(out, state);
  return out.take();
}

std::vector<uint8_t> write_app_state_pretty(const AppState& state) {
  json::Writer out(json::Writer::Layout::Pretty, 128);
  json::write(out, state);
  const std::string& text = out.text();
  // The bytes of the text are copied unchanged into the returned vector.
  return std::vector<uint8_t>(text.begin(), text.end());
}

Result<AppState> parse_app_state(std::string_view text) { return json::read_from_text(text, json::read_app_state); }

Result<AppState> app_state_from_value(const nlohmann::json& value) {
  return json::read_from_value(value, json::read_app_state);
}

nlohmann::json app_state_to_value(const AppState& state) {
  // The compact text holds exactly the members and values the value form needs.
  return nlohmann::json::parse(serialize_app_state(state));
}

}  // namespace quorrel
