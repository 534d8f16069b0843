/*
 * Writes the settings' choice types as JSON and reads them back. Each enum travels as a plain name
 * whose position in its table is the enum value, so name_of and read_enum both rely on each table
 * listing the values in order from zero. A background is an object with one key naming its kind;
 * read_variant_content reads that key's content with a struct shape that requires every field. The
 * deserialize_ functions are the entry points for already-parsed nlohmann values, whose errors
 * carry no position.
 */
#include "quorrel/settings/choices.hpp"

#include <array>

namespace quorrel {
namespace {

constexpr std::array<std::string_view, 4> kRotationNames = {"deg0", "deg90", "deg180", "deg270"};
constexpr std::array<std::string_view, 2> kSubjectNames = {"personOnly", "personAndObjects"};
constexpr std::array<std::string_view, 2> kEngineNames = {"classic", "unified"};
constexpr std::array<std::string_view, 4> kDistanceNames = {"off", "near", "medium", "far"};
// The index found here picks the case in read_variant_content: 0 blur, 1 color, anything else
// image.
constexpr std::array<std::string_view, 3> kBackgroundKeys = {"blur", "color", "image"};

constexpr std::array<std::string_view, 1> kBlurFields = {"radius_px"};
constexpr std::array<std::string_view, 3> kColorFields = {"r", "g", "b"};
constexpr std::array<std::string_view, 1> kImageFields = {"path"};

template <class E, std::size_t N>
json::Read<E> read_enum(json::View value, const std::array<std::string_view, N>& names) {
  // read_unit_variant accepts either "deg90" or {"deg90": null}; the index it returns is cast
  // straight to the enum.
  auto index = json::read_unit_variant(value, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// No field defaults and no array form from parsed values, so every field must be present. The last
// argument is the expected-type wording used when a parsed value, rather than text, has the wrong
// type.
constexpr json::StructShape kBlurShape{"struct variant BackgroundChoice::Blur", kBlurFields, false, false,
                                       "struct variant"};
constexpr json::StructShape kColorShape{"struct variant BackgroundChoice::Color", kColorFields, false, false,
                                        "struct variant"};
constexpr json::StructShape kImageShape{"struct variant BackgroundChoice::Image", kImageFields, false, false,
                                        "struct variant"};

template <class Variant>
json::Read<BackgroundChoice> as_choice(json::Read<Variant> read) {
  // A read error passes through unchanged; on success the variant struct is wrapped into the
  // choice.
  if (!read) return std::unexpected(std::move(read.error()));
  return BackgroundChoice{std::move(*read)};
}

json::Read<BackgroundChoice> read_variant_content(std::size_t variant, json::View content) {
  using namespace json;
  switch (variant) {
    case 0:
      return as_choice(read_record(content, kBlurShape, BackgroundChoice::Blur{},
                                   [](BackgroundChoice::Blur& blur, std::size_t, View v) {
                                     // Blur has one field, so its index is ignored.
                                     return assign(blur.radius_px, read_u32(v));
                                   }));
    case 1:
      return as_choice(read_record(content, kColorShape, BackgroundChoice::Color{},
                                   [](BackgroundChoice::Color& color, std::size_t i, View v) {
                                     // Index 0 is r, 1 is g, anything else b; read_u8 turns 256 or
                                     // -1 into an invalid-value error.
                                     uint8_t& channel = i == 0 ? color.r : i == 1 ? color.g : color.b;
                                     return assign(channel, read_u8(v));
                                   }));
    default:
      return as_choice(read_record(content, kImageShape, BackgroundChoice::Image{},
                                   [](BackgroundChoice::Image& image, std::size_t, View v) {
                                     return assign(image.path, read_string(v));
                                   }));
  }
}

}  // namespace

std::string_view name_of(Rotation value) { return kRotationNames[static_cast<std::size_t>(value)]; }
std::string_view name_of(SubjectMode value) { return kSubjectNames[static_cast<std::size_t>(value)]; }
std::string_view name_of(EngineChoice value) { return kEngineNames[static_cast<std::size_t>(value)]; }
std::string_view name_of(MaxDistance value) { return kDistanceNames[static_cast<std::size_t>(value)]; }

namespace json {

void write(Writer& out, Rotation value) { out.string(name_of(value)); }
void write(Writer& out, SubjectMode value) { out.string(name_of(value)); }
void write(Writer& out, EngineChoice value) { out.string(name_of(value)); }
void write(Writer& out, MaxDistance value) { out.string(name_of(value)); }

// Writes the same single-key form that read_background_choice takes, for example
// {"color":{"r":0,"g":128,"b":255}}.
void write(Writer& out, const BackgroundChoice& value) {
  out.begin_object();
  if (const auto* blur = std::get_if<BackgroundChoice::Blur>(&value.value)) {
    out.key("blur");
    out.begin_object();
    out.key("radius_px");
    out.unsigned_integer(blur->radius_px);
    out.end_object();
  } else if (const auto* color = std::get_if<BackgroundChoice::Color>(&value.value)) {
    out.key("color");
    out.begin_object();
    out.key("r");
    out.unsigned_integer(color->r);
    out.key("g");
    out.unsigned_integer(color->g);
    out.key("b");
    out.unsigned_integer(color->b);
    out.end_object();
  } else {
    // A choice that is neither blur nor colour is written as an image.
    out.key("image");
    out.begin_object();
    out.key("path");
    out.string(std::get<BackgroundChoice::Image>(value.value).path);
    out.end_object();
  }
  out.end_object();
}

Read<Rotation> read_rotation(View value) { return read_enum<Rotation>(value, kRotationNames); }
Read<SubjectMode> read_subject_mode(View value) { return read_enum<SubjectMode>(value, kSubjectNames); }
Read<EngineChoice> read_engine_choice(View value) { return read_enum<EngineChoice>(value, kEngineNames); }
Read<MaxDistance> read_max_distance(View value) { return read_enum<MaxDistance>(value, kDistanceNames); }

Read<BackgroundChoice> read_background_choice(View value) {
  // The bare name is looked up first, so an unknown one gets the unknown-variant message; a known
  // one is still refused, because it carries no fields.
  if (value.kind() == Kind::String) {
    auto index = read_unit_variant(value, kBackgroundKeys);
    if (!index) return std::unexpected(std::move(index.error()));
    // Every variant carries fields, so a key alone names none of them completely.
    return read_error("invalid type: unit variant, expected struct variant", value.offset());
  }
  if (value.kind() == Kind::Object) {
    // {} and an object with two keys are refused before any key is looked at.
    if (value.size() != 1) return read_error("invalid value: map, expected map with a single key", value.offset());
    const auto members = value.members();
    std::size_t variant = 0;
    while (variant < kBackgroundKeys.size() && kBackgroundKeys[variant] != members[0].key) ++variant;
    if (variant == kBackgroundKeys.size()) {
      // The error points at the key, not the object, so render names the line and column of the
      // wrong name.
      return read_error("unknown variant `" + std::string(members[0].key) + "`, expected " +
                            expected_names(kBackgroundKeys),
                        members[0].key_offset);
    }
    return read_variant_content(variant, members[0].value);
  }
  return invalid_type(value, "string or map");
}

}  // namespace json

// Value-backed reads: offsets are kNoPosition, so these errors have no line or column.
Result<Rotation> deserialize_rotation(const nlohmann::json& value) {
  return json::read_from_value(value, json::read_rotation);
}
Result<SubjectMode> deserialize_subject_mode(const nlohmann::json& value) {
  return json::read_from_value(value, json::read_subject_mode);
}
Result<EngineChoice> deserialize_engine_choice(const nlohmann::json& value) {
  return json::read_from_value(value, json::read_engine_choice);
}
Result<MaxDistance> deserialize_max_distance(const nlohmann::json& value) {
  return json::read_from_value(value, json::read_max_distance);
}
Result<BackgroundChoice> deserialize_background_choice(const nlohmann::json& value) {
  return json::read_from_value(value, json::read_background_choice);
}

}  // namespace quorrel
