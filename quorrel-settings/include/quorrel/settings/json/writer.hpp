#pragma once
// Writes JSON text member by member, so keys come out in the order the code writes them.
// Two layouts: compact (no white space outside strings) for command replies, and pretty
// (two blanks per level, members on their own lines, no final line feed) for files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrel::json {

class Writer {
 public:
  enum class Layout { Compact, Pretty };

  explicit Writer(Layout layout = Layout::Compact, std::size_t reserve = 0);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts a member of the enclosing object; its value follows.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void unsigned_integer(uint64_t value);
  void signed_integer(int64_t value);
  // Shortest text that reads back as the same 32-bit value; null when not finite.
  void f32(float value);
  void string(std::string_view text);
  // The text, or null when there is none.
  void optional_string(const std::optional<std::string>& text);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    bool empty = true;
  };
  void before_value();
  void open(char bracket, bool object);
  void close(char bracket);
  void newline_indent(std::size_t depth);

  Layout layout_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Shortest decimal text that reads back as the same 32-bit float, with ".0" after a whole
// number and exponent form ("1e30", "1.5e-7") only for very large or very small magnitudes.
// The value must be finite.
std::string format_f32(float value);

// Shortest decimal text that reads back as the same 64-bit value, always written out in
// plain positional form (never with an exponent), with ".0" after a whole number.
std::string format_f64_plain(double value);

// The JSON string literal of a text, quotes included (invalid UTF-8 becomes U+FFFD).
std::string quote(std::string_view text);

}  // namespace quorrel::json
