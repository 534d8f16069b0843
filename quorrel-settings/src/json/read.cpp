/*
 * Turns View values into typed results and into the reader's error messages. Scalar readers check
 * the kind, and integer readers also the range, naming the expected type in the message.
 * read_unit_variant and read_struct read named choices and records, calling back once per field so
 * each caller keeps its own field logic. Messages quote offending strings through
 * quoted_for_message and carry the value's offset, which is kNoPosition for parsed nlohmann
 * values.
 */
#include "quorrel/settings/json/read.hpp"

#include <cmath>
#include <limits>

#include "quorrel/settings/json/writer.hpp"

namespace quorrel::json {
namespace {

void append_code_escape(std::string& out, uint32_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const uint32_t digit = (code >> shift) & 0xf;
    if (digit != 0 || started || shift == 0) {
      out += kHex[digit];
      started = true;
    }
  }
  out += '}';
}

// A text as the reader's messages quote it: in double quotation marks, with quotation
// marks, backslashes and control characters (C0, DEL and C1) escaped.
std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_code_escape(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080..U+009F, two bytes in UTF-8.
          append_code_escape(out, static_cast<unsigned char>(text[++i]));
        } else {
          // Any other byte, including the rest of a multi-byte UTF-8 sequence, is copied
          // unchanged.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::unexpected<ReadError> invalid_integer(View value, std::string_view expected) {
  // A signed value is printed as signed, so -3 reads as integer `-3`.
  const std::string n = value.kind() == Kind::Unsigned ? std::to_string(value.unsigned_value())
                                                       : std::to_string(value.signed_value());
  return read_error("invalid value: integer `" + n + "`, expected " + std::string(expected), value.offset());
}

// An integer no larger than `max`; negative and larger integers are invalid values.
Read<uint64_t> read_unsigned(View value, uint64_t max, std::string_view expected) {
  // Example with max 255: 300 and -1 are invalid values, while 3.0, a float, is an invalid type.
  switch (value.kind()) {
    case Kind::Unsigned:
      if (value.unsigned_value() > max) return invalid_integer(value, expected);
      return value.unsigned_value();
    case Kind::Signed:
      // The sign is checked before the cast, so a negative never wraps into a large unsigned
      // number.
      if (value.signed_value() < 0 || static_cast<uint64_t>(value.signed_value()) > max) {
        return invalid_integer(value, expected);
      }
      return static_cast<uint64_t>(value.signed_value());
    default:
      return invalid_type(value, expected);
  }
}

std::string element_count(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

}  // namespace

std::string describe(View value) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(value.unsigned_value()) + "`";
    case Kind::Signed: return "integer `" + std::to_string(value.signed_value()) + "`";
    case Kind::Float: return "floating point `" + format_f64_plain(value.float_value()) + "`";
    case Kind::String: return "string " + quoted_for_message(value.string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

std::unexpected<ReadError> invalid_type(View value, std::string_view expected) {
  return read_error("invalid type: " + describe(value) + ", expected " + std::string(expected), value.offset());
}

Read<uint32_t> read_u32(View value) {
  auto read = read_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32");
  if (!read) return std::unexpected(std::move(read.error()));
  return static_cast<uint32_t>(*read);
}

Read<uint8_t> read_u8(View value) {
  auto read = read_unsigned(value, std::numeric_limits<uint8_t>::max(), "u8");
  if (!read) return std::unexpected(std::move(read.error()));
  return static_cast<uint8_t>(*read);
}

// The nearest 32-bit float; magnitudes beyond its range become infinite (a plain conversion
// of those is undefined).
float nearest_f32(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two: still rounds down to it.
  constexpr double kRoundsToMax = 0x1.ffffffp127;
  // In-range values and NaN convert directly.
  if (std::abs(value) <= kMax || std::isnan(value)) return static_cast<float>(value);
  // A magnitude above the largest float but below the halfway point gives the largest float, as
  // rounding to nearest would; the halfway point and anything larger give infinity.
  if (std::abs(value) < kRoundsToMax) return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(value));
  return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value));
}

Read<float> read_f32(View value) {
  switch (value.kind()) {
    // Integers are accepted too and rounded to the nearest float.
    case Kind::Unsigned: return static_cast<float>(value.unsigned_value());
    case Kind::Signed: return static_cast<float>(value.signed_value());
    case Kind::Float: return nearest_f32(value.float_value());
    default: return invalid_type(value, "f32");
  }
}

Read<bool> read_bool(View value) {
  if (value.kind() != Kind::Bool) return invalid_type(value, "a boolean");
  return value.boolean();
}

Read<std::string> read_string(View value) {
  if (value.kind() != Kind::String) return invalid_type(value, "a string");
  return value.string();
}

Read<std::optional<std::string>> read_optional_string(View value) {
  // null reads as an absent text, not as a type error.
  if (value.kind() == Kind::Null) return std::optional<std::string>();
  auto read = read_string(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<std::string>(std::move(*read));
}

std::string expected_names(std::span<const std::string_view> names) {
  auto tick = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  // Examples: two names give `a` or `b`; three give one of `a`, `b`, `c`.
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

namespace {

Read<std::size_t> find_variant(std::string_view name, std::size_t offset, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Names must match exactly, case included.
    if (names[i] == name) return i;
  }
  return read_error("unknown variant `" + std::string(name) + "`, expected " + expected_names(names), offset);
}

}  // namespace

Read<std::size_t> read_unit_variant(View value, std::span<const std::string_view> names) {
  // Accepts "name" or {"name": null}; in the object form an unknown key is reported at the key's
  // offset and non-null content as an invalid type.
  if (value.kind() == Kind::String) return find_variant(value.string(), value.offset(), names);
  if (value.kind() == Kind::Object) {
    if (value.size() != 1) return read_error("invalid value: map, expected map with a single key", value.offset());
    const auto members = value.members();
    auto index = find_variant(members[0].key, members[0].key_offset, names);
    if (!index) return index;
    if (members[0].value.kind() != Kind::Null) return invalid_type(members[0].value, "unit");
    return index;
  }
  return invalid_type(value, "string or map");
}

std::optional<ReadError> read_struct(View value, const StructShape& shape,
                                     const std::function<std::optional<ReadError>(std::size_t, View)>& read_field) {
  const std::size_t count = shape.fields.size();
  // A parsed nlohmann value may name the expected type differently, through value_expected; text
  // always uses the shape's name.
  const std::string_view expected =
      !value.from_text() && !shape.value_expected.empty() ? shape.value_expected : shape.name;
  if (value.kind() == Kind::Object) {
    std::vector<bool> seen(count, false);
    for (const ViewMember& member : value.members()) {
      std::size_t index = 0;
      while (index < count && shape.fields[index] != member.key) ++index;
      // A member whose key is no field is skipped.
      if (index == count) continue;
      // The first error wins: reading stops at a duplicate or at the first field read_field
      // refuses.
      if (seen[index]) return ReadError{"duplicate field `" + std::string(member.key) + "`", member.key_offset};
      seen[index] = true;
      if (auto error = read_field(index, member.value)) return error;
    }
    if (!shape.fields_default) {
      for (std::size_t i = 0; i < count; ++i) {
        // Only the first missing field, in field order, is reported, at the object's end.
        if (!seen[i]) return ReadError{"missing field `" + std::string(shape.fields[i]) + "`", value.end()};
      }
    }
    return std::nullopt;
  }
  // An array gives the fields by position; from parsed values only when the shape allows it.
  if (value.kind() == Kind::Array && (value.from_text() || shape.array_from_value)) {
    const std::size_t n = value.size();
    // Extra elements are never read: an array of count+1 fills every field and then fails below.
    for (std::size_t i = 0; i < n && i < count; ++i) {
      if (auto error = read_field(i, value.item(i))) return error;
    }
    if (n < count && !shape.fields_default) {
      return ReadError{"invalid length " + std::to_string(n) + ", expected " + std::string(shape.name) + " with " +
                           element_count(count),
                       value.end()};
    }
    if (n > count) {
      // From text the error points at the first extra element.
      if (value.from_text()) return ReadError{"trailing characters", value.item(count).offset()};
      return ReadError{"invalid length " + std::to_string(n) + ", expected fewer elements in array", kNoPosition};
    }
    return std::nullopt;
  }
  return invalid_type(value, expected).error();
}

}  // namespace quorrel::json
