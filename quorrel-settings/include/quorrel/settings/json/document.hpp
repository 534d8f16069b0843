#pragma once
// JSON read from text keeps what a parsed value loses: members stay in text order, a key
// given twice stays twice (so records can reject it), and every value knows where it
// stood (so errors can name line and column). A View reads such a text tree and an
// already parsed nlohmann value through one interface; the record readers are written once
// against it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/core/result.hpp"

namespace quorrel::json {

inline constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// A reading error: the message, and for text the byte offset it refers to.
struct ReadError {
  std::string message;
  std::size_t offset = kNoPosition;
};

template <class T>
using Read = std::expected<T, ReadError>;

inline std::unexpected<ReadError> read_error(std::string message, std::size_t offset = kNoPosition) {
  return std::unexpected<ReadError>(ReadError{std::move(message), offset});
}

// The message, followed for an error found in text by " at line {L} column {C}" (both
// counted from 1; column 0 when nothing of the line was read yet).
std::string render(const ReadError& error, std::string_view text);

enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct TextMember;

// One value read from text. Offsets count bytes of the text: `offset` lies just after a
// scalar's last character or just after a container's opening bracket, `end` just after
// a container's closing bracket.
struct TextNode {
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0.0;
  std::string string;
  std::vector<TextNode> items;
  std::vector<TextMember> members;
  std::size_t offset = 0;
  std::size_t end = 0;
};

struct TextMember {
  std::string key;
  std::size_t key_offset = 0;  // just after the key's closing quote
  TextNode value;
};

// Reads exactly one JSON value from text: white space around it is allowed, anything else
// after it is "trailing characters". Syntax errors use the short messages of this module
// ("EOF while parsing a value", "expected value", "trailing comma", "expected ident", ...).
// A leading byte-order mark is not JSON. Nesting deeper than 128 levels is refused.
Read<TextNode> parse_text(std::string_view text);

// Parses text into a generic value by the same rules, nesting limit included; of a key
// given twice in one object only the last occurrence is kept. The error text carries its
// position.
Result<nlohmann::json> parse_value(std::string_view text);

// Read access to a TextNode or a parsed value. Members of a text object are visited in
// text order (duplicates included), those of a parsed value in ascending byte order of
// their keys. Offsets are kNoPosition for parsed values.
struct ViewMember;

class View {
 public:
  explicit View(const TextNode& node) : text_(&node) {}
  explicit View(const nlohmann::json& value) : value_(&value) {}

  bool from_text() const { return text_ != nullptr; }
  Kind kind() const;
  bool boolean() const;
  uint64_t unsigned_value() const;
  int64_t signed_value() const;
  double float_value() const;
  const std::string& string() const;
  std::size_t size() const;  // elements of an array, members of an object
  View item(std::size_t index) const;
  std::size_t offset() const;
  std::size_t end() const;

  std::vector<ViewMember> members() const;

 private:
  const TextNode* text_ = nullptr;
  const nlohmann::json* value_ = nullptr;
};

struct ViewMember {
  std::string_view key;
  std::size_t key_offset;  // kNoPosition for parsed values
  View value;
};

}  // namespace quorrel::json
