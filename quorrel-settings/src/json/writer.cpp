/*
 * Builds JSON text in one string and formats floats for it. A Writer keeps a stack of open
 * containers, and each one records whether it has a member yet. before_value uses that to add the
 * separating comma and, in Pretty layout, a line break. key sets a flag so the value after it gets
 * neither comma nor break. Calls must follow JSON order: one value or container after each key,
 * and each open matched by a close of the same kind. Floats come from their shortest round-trip
 * digits, written positionally or with an exponent.
 */
#include "quorrel/settings/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace quorrel::json {
namespace {

// Sign, significant digits and decimal exponent of a finite number; for example -29.97 is
// negative, digits "2997", exponent 1.
struct Decimal {
  bool negative = false;
  std::string digits;  // significant digits, no leading or trailing zeros (except "0")
  int exponent = 0;    // power of ten of the first digit
};

// Splits the shortest scientific rendering ("-2.997e+01") into sign, digits and exponent.
template <class T>
Decimal shortest(T value) {
  char buffer[64];
  // Scientific format with no precision gives the shortest digits that read back to the same
  // value, so 29.97f gives "2.997e+01" and not the float's full binary expansion.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  // The exponent text after 'e' keeps its sign, so "e-03" parses to -3.
  d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Always writes a decimal point and never an exponent. Digits "2997" with exponent 1 give two
// whole digits, 29.97. Digits "15" with exponent 1 fill the whole part and get ".0", giving 15.0.
// Exponent -3 with digits "1" gives "0." plus two zeros and the digit, 0.001.
std::string positional(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    const int whole = d.exponent + 1;
    if (n <= whole) {
      out += d.digits;
      out.append(static_cast<std::size_t>(whole - n), '0');
      out += ".0";
    } else {
      out += d.digits.substr(0, static_cast<std::size_t>(whole));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(whole));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

std::string format_f32(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  const Decimal d = shortest(value);
  // Exponents from -5 to 15 print positionally. Outside that range the form is the first digit,
  // any remaining digits after a point, then 'e' and the exponent with no plus sign, e.g. 1e-6f
  // gives "1e-6".
  if (d.exponent >= -5 && d.exponent < 16) return positional(d);
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

// Unlike format_f32 there is no exponent cutoff, so large or tiny doubles are written out with all
// their zeros.
std::string format_f64_plain(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  return positional(shortest(value));
}

std::string quote(std::string_view text) {
  // Escaping is done by nlohmann::json: a compact dump with non-ASCII kept as UTF-8, and invalid
  // UTF-8 replaced instead of throwing.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Writer::Writer(Layout layout, std::size_t reserve) : layout_(layout) { out_.reserve(reserve); }

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  // A value right after key() needs no separator, because the key already took the comma and the
  // indent.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  // In Pretty layout each member goes on its own line, indented two spaces per open level.
  if (layout_ == Layout::Pretty) newline_indent(levels_.size());
}

void Writer::open(char bracket, bool object) {
  before_value();
  out_ += bracket;
  levels_.push_back(Level{object});
}

void Writer::close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  // An empty container closes on the same line, so "{}" and "[]" stay compact in both layouts.
  // Otherwise the closing bracket is indented to the parent's depth.
  if (!empty && layout_ == Layout::Pretty) newline_indent(levels_.size());
  out_ += bracket;
}

void Writer::begin_object() { open('{', true); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('[', false); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  before_value();
  out_ += quote(name);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::unsigned_integer(uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::signed_integer(int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::f32(float value) {
  before_value();
  // Non-finite floats have no JSON number form, so they are written as null.
  out_ += std::isfinite(value) ? format_f32(value) : "null";
}

void Writer::string(std::string_view text) {
  before_value();
  out_ += quote(text);
}

void Writer::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

}  // namespace quorrel::json
