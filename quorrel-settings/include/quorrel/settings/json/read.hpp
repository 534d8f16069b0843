#pragma once
// Reading typed values out of a View with the JSON reader's error texts: "invalid type:
// {found}, expected {what}", "invalid value: integer `{n}`, expected u32", "missing field
// `x`", "duplicate field `x`", "unknown variant `v`, expected ...", "invalid length ...".
// Errors from text carry the offset of the offending value; render() turns it into a
// position.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorrel/settings/json/document.hpp"

namespace quorrel::json {

// How the reader's messages name a found value: "null", "boolean `true`", "integer `-1`",
// "floating point `24.0`", "string \"x\"", "sequence", "map".
std::string describe(View value);

std::unexpected<ReadError> invalid_type(View value, std::string_view expected);

Read<uint32_t> read_u32(View value);
Read<uint8_t> read_u8(View value);
Read<float> read_f32(View value);
Read<bool> read_bool(View value);
Read<std::string> read_string(View value);
// null gives none.
Read<std::optional<std::string>> read_optional_string(View value);

// "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// A value without content chosen by name: "name" or {"name": null}. Answers the name's index.
Read<std::size_t> read_unit_variant(View value, std::span<const std::string_view> names);

// A record read from an object (members by key) or an array (fields in order).
struct StructShape {
  std::string_view name;                      // "struct CameraFormatChoice"
  std::span<const std::string_view> fields;   // in declared order
  bool fields_default = false;                // missing fields keep their value (and arrays may be shorter)
  bool array_from_value = true;               // a parsed value may give the record as an array
  std::string_view value_expected = {};       // expected-text for a parsed value, when it differs from `name`
};

// Calls read_field(index, value) for each known member or element; unknown members are
// skipped. Stops at the first error.
std::optional<ReadError> read_struct(View value, const StructShape& shape,
                                     const std::function<std::optional<ReadError>(std::size_t, View)>& read_field);

// A record read through read_struct, starting from `record`: fill(record, index, value)
// sets one field and answers its error.
template <class T, class Fill>
Read<T> read_record(View value, const StructShape& shape, T record, Fill fill) {
  auto error = read_struct(value, shape, [&](std::size_t index, View field) { return fill(record, index, field); });
  if (error) return std::unexpected(std::move(*error));
  return record;
}

// Runs a reader on JSON text: syntax and reading errors end in " at line {L} column {C}".
template <class T>
Result<T> read_from_text(std::string_view text, Read<T> (*reader)(View)) {
  auto tree = parse_text(text);
  if (!tree) return fail(render(tree.error(), text));
  auto read = reader(View(*tree));
  if (!read) return fail(render(read.error(), text));
  return std::move(*read);
}

// Runs a reader on a parsed value; its errors carry no position.
template <class T>
Result<T> read_from_value(const nlohmann::json& value, Read<T> (*reader)(View)) {
  auto read = reader(View(value));
  if (!read) return fail(std::move(read.error().message));
  return std::move(*read);
}

// Reads into `target`, turning an error into the optional error read_struct's fields return.
template <class T>
std::optional<ReadError> assign(T& target, Read<T> read) {
  if (!read) return std::move(read.error());
  target = std::move(*read);
  return std::nullopt;
}

}  // namespace quorrel::json
