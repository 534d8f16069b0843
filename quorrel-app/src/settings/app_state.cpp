/*
 * Converts AppState to and from JSON. Writing emits a fixed key order. Reading goes through
 * json::read_struct with the name table kFields, and each field index is handed to read_field,
 * which picks the reader. Callers can start from text (with errors rendered against it), from an
 * nlohmann value, or ask for compact text, pretty bytes, or a value. The value form is built by
 * parsing the compact text.
 */
#include "quorrel/app/settings/app_state.hpp"

#include <array>

namespace quorrel {
namespace {

// Position i must match case i in read_field, and the last name, installId, is handled by the
// default branch. For example, "shareConsent" is index 13 and is read with read_u32. Adding a
// field means growing the array size and adding a case before the default.
constexpr std::array<std::string_view, 15> kFields = {
    "background",   "autostart",       "orientation", "cameraId", "subject",       "engine",
    "maxDistance",  "cameraFormat",    "matteHdFailed", "collectTraining", "otherPeople", "showMask",
    "shareTraining", "shareConsent",   "installId"};
// Index 0 is read as a rotation; every other index is read as the mirror flag.
constexpr std::array<std::string_view, 2> kOrientationFields = {"rotation", "mirror"};

// An absent text becomes an explicit null, so its key is always present in the output.
void write_optional_text(json::Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

json::Read<Orientation> read_orientation(json::View value) {
  static constexpr json::StructShape kShape{"struct Orientation", kOrientationFields};
  Orientation orientation;
  // The callback receives the index into kOrientationFields and returns the first read error, if
  // any, for that member.
  auto error = json::read_struct(value, kShape, [&](std::size_t i, json::View v) {
    return i == 0 ? json::assign(orientation.rotation, json::read_rotation(v))
                  : json::assign(orientation.mirror, json::read_bool(v));
  });
  if (error) return std::unexpected(std::move(*error));
  return orientation;
}

// Each case stores the converted value through assign and returns the read error, if any. The
// switch has no bounds check of its own, so the index must come from kShape's table.
std::optional<json::ReadError> read_field(AppState& s, std::size_t index, json::View v) {
  using namespace json;
  switch (index) {
    case 0: return assign(s.background, read_background_choice(v));
    case 1: return assign(s.autostart, read_bool(v));
    case 2: return assign(s.orientation, read_orientation(v));
    case 3: return assign(s.cameraId, read_optional_string(v));
    case 4: return assign(s.subject, read_subject_mode(v));
    case 5: return assign(s.engine, read_engine_choice(v));
    case 6: return assign(s.maxDistance, read_max_distance(v));
    case 7: return assign(s.cameraFormat, read_optional_camera_format(v));
    case 8: return assign(s.matteHdFailed, read_optional_string(v));
    case 9: return assign(s.collectTraining, read_bool(v));
    case 10: return assign(s.otherPeople, read_bool(v));
    case 11: return assign(s.showMask, read_bool(v));
    case 12: return assign(s.shareTraining, read_bool(v));
    // Read as an unsigned 32-bit number, matching the unsigned_integer writer used for it.
    case 13: return assign(s.shareConsent, read_u32(v));
    default: return assign(s.installId, read_optional_string(v));
  }
}

}  // namespace

namespace json {

// Writes every field every time, in the same order as kFields. Orientation is written inline here
// rather than through a writer of its own, and optional texts go out as null.
void write(Writer& out, const AppState& s) {
  out.begin_object();
  out.key("background");
  write(out, s.background);
  out.key("autostart");
  out.boolean(s.autostart);
  out.key("orientation");
  out.begin_object();
  out.key("rotation");
  write(out, s.orientation.rotation);
  out.key("mirror");
  out.boolean(s.orientation.mirror);
  out.end_object();
  out.key("cameraId");
  write_optional_text(out, s.cameraId);
  out.key("subject");
  write(out, s.subject);
  out.key("engine");
  write(out, s.engine);
  out.key("maxDistance");
  write(out, s.maxDistance);
  out.key("cameraFormat");
  write(out, s.cameraFormat);
  out.key("matteHdFailed");
  write_optional_text(out, s.matteHdFailed);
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
  write_optional_text(out, s.installId);
  out.end_object();
}

Read<AppState> read_app_state(View value) {
  static constexpr StructShape kShape{"struct AppState", kFields, true};
  AppState state;
  // On the first failing field the partly filled state is dropped and only the error is returned.
  auto error = read_struct(value, kShape, [&](std::size_t i, View v) { return read_field(state, i, v); });
  if (error) return std::unexpected(std::move(*error));
  return state;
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
  // The pretty text is copied byte for byte into the vector; no terminator is added.
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Errors from both stages are rendered together with the source text. app_state_from_value has no
// text, so it passes on only the message.
Result<AppState> parse_app_state(std::string_view text) {
  auto tree = json::parse_text(text);
  if (!tree) return fail(json::render(tree.error(), text));
  auto state = json::read_app_state(json::View(*tree));
  if (!state) return fail(json::render(state.error(), text));
  return std::move(*state);
}

Result<AppState> app_state_from_value(const nlohmann::json& value) {
  auto state = json::read_app_state(json::View(value));
  if (!state) return fail(std::move(state.error().message));
  return std::move(*state);
}

nlohmann::json app_state_to_value(const AppState& state) {
  // The compact text holds exactly the members and values the value form needs.
  return nlohmann::json::parse(serialize_app_state(state));
}

}  // namespace quorrel
