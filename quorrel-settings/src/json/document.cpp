/*
 * Parses JSON text into a tree of TextNode that records, for every node and key, how far into the
 * text the parser stood, and offers View as one reading interface over either that tree or an
 * nlohmann::json value. parse_text drives nlohmann's SAX parser through CountingIterator, which
 * keeps a shared cursor current. TreeBuilder reads that cursor on each event to place nodes and,
 * when the parse fails, to turn the library's message into a short one with an offset. render
 * turns such an offset into a line and column, and parse_value rebuilds the tree as an nlohmann
 * value.
 */
#include "quorrel/settings/json/document.hpp"

#include <iterator>

namespace quorrel::json {
namespace {

// open refuses a container when 128 are already open, which also bounds the recursion in to_value.
constexpr std::size_t kMaxDepth = 128;

// Hands the parser one byte at a time and remembers how far it has read, so the events of
// the parse can be given positions.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Only the begin iterator is given the cursor; the end iterator gets null, so nothing ever
  // writes through it.
  CountingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    // After each step the cursor points just past the last byte the parser has taken.
    if (cursor_ != nullptr) *cursor_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only positions are compared, so the end iterator's missing cursor makes no difference.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** cursor_;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// SAX handler for nlohmann::json::sax_parse: each event adds one node or key, and returning false
// stops the parse. stack_ holds the open containers, innermost last.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(std::string_view text, const char** cursor) : text_(text), cursor_(cursor) {}

  bool null() { return scalar(TextNode{}, position()); }
  bool boolean(bool value) {
    TextNode node;
    node.kind = Kind::Bool;
    node.boolean = value;
    return scalar(std::move(node), position());
  }
  bool number_integer(number_integer_t value) {
    TextNode node;
    node.kind = Kind::Signed;
    node.signed_value = value;
    return scalar(std::move(node), number_position());
  }
  bool number_unsigned(number_unsigned_t value) {
    TextNode node;
    node.kind = Kind::Unsigned;
    node.unsigned_value = value;
    return scalar(std::move(node), number_position());
  }
  // The number's source text is dropped; only the parsed double is kept.
  bool number_float(number_float_t value, const string_t&) {
    TextNode node;
    node.kind = Kind::Float;
    node.float_value = value;
    return scalar(std::move(node), number_position());
  }
  bool string(string_t& value) {
    TextNode node;
    node.kind = Kind::String;
    node.string = std::move(value);
    return scalar(std::move(node), position());
  }
  // JSON text cannot hold binary values; refusing one stops the parse.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& value) {
    // The key waits here until its value arrives, when add pairs them; its offset is where the
    // parser stood after reading it.
    pending_key_ = std::move(value);
    pending_key_offset_ = position();
    token_end_ = pending_key_offset_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = classify(ex.what());
    return false;
  }

  Read<TextNode> result(bool parsed) {
    // Success needs all three: the parser finished, a root was built and every container was
    // closed.
    if (parsed && have_root_ && stack_.empty()) return std::move(root_);
    // A stop with no recorded message, such as one from binary(), is reported as an unfinished
    // value at the end of the text.
    if (error_.message.empty()) error_ = ReadError{"EOF while parsing a value", text_.size()};
    return std::unexpected<ReadError>(std::move(error_));
  }

 private:
  std::size_t position() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  // The parser reads one character past a number before it knows the number has ended.
  std::size_t number_position() const {
    std::size_t at = position();
    // Example: in "[12]" the parser has taken the ']' when it reports 12, so the cursor is 4;
    // text[3] is ']', not a number character, so the offset becomes 3, just after the 2. At the
    // end of "12" the last byte is a digit and the offset stays 2.
    if (at > 0 && at <= text_.size() && !is_number_char(text_[at - 1])) --at;
    return at;
  }

  // While a container is open, every new node goes into it and never into its parent's vector, so
  // the pointer kept on stack_ for it stays valid until close pops it.
  TextNode* add(TextNode node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      have_root_ = true;
      return &root_;
    }
    TextNode& parent = *stack_.back();
    if (parent.kind == Kind::Array) {
      parent.items.push_back(std::move(node));
      return &parent.items.back();
    }
    // In an object the value is paired with the key that key() stored just before.
    parent.members.push_back(TextMember{std::move(pending_key_), pending_key_offset_, std::move(node)});
    return &parent.members.back().value;
  }

  bool scalar(TextNode node, std::size_t offset) {
    // A scalar's offset and end are the same point, where the parser stood after reading it.
    node.offset = offset;
    node.end = offset;
    token_end_ = offset;
    add(std::move(node));
    return true;
  }

  bool open(Kind kind) {
    // With 128 containers open, the next one is refused and its offset recorded.
    if (stack_.size() >= kMaxDepth) {
      error_ = ReadError{"recursion limit exceeded", position()};
      return false;
    }
    TextNode node;
    node.kind = kind;
    node.offset = position();
    token_end_ = node.offset;
    // The pointer is to the node as stored in its parent or in root_, so members added later land
    // in the tree itself.
    stack_.push_back(add(std::move(node)));
    return true;
  }

  bool close() {
    // end is where the parser stood after the closing bracket.
    stack_.back()->end = position();
    token_end_ = stack_.back()->end;
    stack_.pop_back();
    return true;
  }

  // The last byte before index before that is not white space, or '\0' when there is none.
  char previous_significant(std::size_t before) const {
    while (before > 0) {
      const char c = text_[--before];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    }
    return '\0';
  }

  // Where the token the lexer failed on starts: after the last complete token come only
  // white space and separators.
  std::size_t failing_token_start() const {
    // Starts after the last complete token and skips white space, commas and colons, so a failure
    // after "[1," is placed at the byte following the comma.
    std::size_t at = token_end_;
    while (at < text_.size()) {
      const char c = text_[at];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ':') break;
      ++at;
    }
    return at;
  }

  // The literal (true, false, null) the failing token starts like; empty when none.
  static std::string_view literal_starting(char c) {
    switch (c) {
      case 't': return "true";
      case 'f': return "false";
      case 'n': return "null";
      default: return {};
    }
  }

  // Turns the parser's report into this module's short messages.
  ReadError classify(std::string_view what) const {
    // Order matters: each check runs only when every check above it did not match.
    const std::size_t at = position();
    // A complete value was read and more text follows it.
    if (have_root_ && stack_.empty()) return {"trailing characters", at};
    if (contains(what, "number overflow")) return {"number out of range", at};
    // An unclosed string is placed at the end of the text, as every EOF message is.
    if (contains(what, "missing closing quote")) return {"EOF while parsing a string", text_.size()};
    if (contains(what, "control character")) return {"control character (\\u0000-\\u001F) found while parsing a string", at};
    if (contains(what, "ill-formed UTF-8")) return {"invalid unicode code point", at};
    if (contains(what, "surrogate")) return {"lone leading surrogate in hex escape", at};
    if (contains(what, "backslash") || contains(what, "'\\u'")) return {"invalid escape", at};
    if (contains(what, "invalid number")) return {"invalid number", at};
    const bool invalid_literal = contains(what, "invalid literal");
    const std::size_t token = failing_token_start();
    const std::string_view rest = token < text_.size() ? text_.substr(token) : std::string_view();
    const std::string_view literal = invalid_literal && !rest.empty() ? literal_starting(rest.front()) : std::string_view();
    // A correct beginning of a literal that the end of the text cut short.
    const bool cut_short = !literal.empty() && rest.size() < literal.size() && literal.starts_with(rest);
    if (contains(what, "end of input") || cut_short) {
      // With no container open, or when the library says it was parsing a value, the value itself
      // is what ended early.
      if (contains(what, "while parsing value") || stack_.empty()) return {"EOF while parsing a value", text_.size()};
      if (stack_.back()->kind == Kind::Array) return {"EOF while parsing a list", text_.size()};
      return {"EOF while parsing an object", text_.size()};
    }
    // A wrong token that starts like true, false or null is an ident; any other bad start is no
    // value at all.
    if (invalid_literal) return {literal.empty() ? "expected value" : "expected ident", at};
    // Example: in "[1,]" the cursor is 4 after the ']'; previous_significant(3) skips the bracket
    // at 3 and finds the ',' at 2.
    if ((contains(what, "unexpected ']'") || contains(what, "unexpected '}'")) && at > 0 &&
        previous_significant(at - 1) == ',') {
      return {"trailing comma", at};
    }
    if (contains(what, "object key")) return {"key must be a string", at};
    if (contains(what, "object separator")) return {"expected `:`", at};
    if (contains(what, "expected '}'")) return {"expected `,` or `}`", at};
    if (contains(what, "expected ']'")) return {"expected `,` or `]`", at};
    return {"expected value", at};
  }

  std::string_view text_;
  const char** cursor_;
  TextNode root_;
  bool have_root_ = false;
  std::vector<TextNode*> stack_;
  std::string pending_key_;
  std::size_t pending_key_offset_ = 0;
  std::size_t token_end_ = 0;  // just after the last complete token
  ReadError error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string render(const ReadError& error, std::string_view text) {
  if (error.offset == kNoPosition) return error.message;
  const std::size_t end = std::min(error.offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return error.message + " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

Read<TextNode> parse_text(std::string_view text) {
  // The parser would skip a byte-order mark silently; a file that starts with one is not JSON to us.
  if (text.starts_with(kByteOrderMark)) return read_error("expected value", 1);
  const char* cursor = text.data();
  TreeBuilder builder(text, &cursor);
  // The final true makes the parser fail when anything follows the value; classify reports that as
  // trailing characters.
  const bool parsed = nlohmann::json::sax_parse(CountingIterator(text.data(), &cursor),
                                                CountingIterator(text.data() + text.size(), nullptr), &builder,
                                                nlohmann::json::input_format_t::json, true);
  return builder.result(parsed);
}

namespace {

// The tree is at most kMaxDepth levels deep, so this recursion is bounded.
nlohmann::json to_value(TextNode&& node) {
  switch (node.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.boolean;
    case Kind::Unsigned: return node.unsigned_value;
    case Kind::Signed: return node.signed_value;
    case Kind::Float: return node.float_value;
    case Kind::String: return std::move(node.string);
    case Kind::Array: {
      nlohmann::json array = nlohmann::json::array();
      array.get_ref<nlohmann::json::array_t&>().reserve(node.items.size());
      for (TextNode& item : node.items) array.push_back(to_value(std::move(item)));
      return array;
    }
    case Kind::Object: {
      nlohmann::json object = nlohmann::json::object();
      // An nlohmann object keeps one value per key, so a repeated key keeps only its last value
      // here, though the tree kept every member.
      for (TextMember& member : node.members) object[std::move(member.key)] = to_value(std::move(member.value));
      return object;
    }
  }
  // Reached only for a kind the switch does not list.
  return nullptr;
}

}  // namespace

Result<nlohmann::json> parse_value(std::string_view text) {
  auto tree = parse_text(text);
  // The error comes back as text with its line and column, through render.
  if (!tree) return fail(render(tree.error(), text));
  return to_value(std::move(*tree));
}

Kind View::kind() const {
  // A view reads from exactly one backing; text_ set means a node of the tree from parse_text.
  if (text_ != nullptr) return text_->kind;
  switch (value_->type()) {
    case nlohmann::json::value_t::boolean: return Kind::Bool;
    case nlohmann::json::value_t::number_unsigned: return Kind::Unsigned;
    case nlohmann::json::value_t::number_integer: return Kind::Signed;
    case nlohmann::json::value_t::number_float: return Kind::Float;
    case nlohmann::json::value_t::string: return Kind::String;
    case nlohmann::json::value_t::array: return Kind::Array;
    case nlohmann::json::value_t::object: return Kind::Object;
    // Every other nlohmann type maps to Null.
    default: return Kind::Null;
  }
}

bool View::boolean() const { return text_ != nullptr ? text_->boolean : value_->get<bool>(); }
uint64_t View::unsigned_value() const {
  return text_ != nullptr ? text_->unsigned_value : value_->get<uint64_t>();
}
int64_t View::signed_value() const { return text_ != nullptr ? text_->signed_value : value_->get<int64_t>(); }
double View::float_value() const { return text_ != nullptr ? text_->float_value : value_->get<double>(); }
const std::string& View::string() const {
  return text_ != nullptr ? text_->string : value_->get_ref<const std::string&>();
}

std::size_t View::size() const {
  if (text_ != nullptr) return text_->kind == Kind::Object ? text_->members.size() : text_->items.size();
  return value_->size();
}

View View::item(std::size_t index) const {
  if (text_ != nullptr) return View(text_->items[index]);
  return View((*value_)[index]);
}

// Value-backed views have no position, so their errors render as the bare message.
std::size_t View::offset() const { return text_ != nullptr ? text_->offset : kNoPosition; }
std::size_t View::end() const { return text_ != nullptr ? text_->end : kNoPosition; }

std::vector<ViewMember> View::members() const {
  std::vector<ViewMember> out;
  if (text_ != nullptr) {
    out.reserve(text_->members.size());
    for (const TextMember& m : text_->members) out.push_back(ViewMember{m.key, m.key_offset, View(m.value)});
  } else {
    out.reserve(value_->size());
    for (auto it = value_->begin(); it != value_->end(); ++it) {
      // Keys from a parsed value have no position, and they come in the value's own iteration
      // order, which for nlohmann::json's default object is sorted by key.
      out.push_back(ViewMember{it.key(), kNoPosition, View(*it)});
    }
  }
  return out;
}

}  // namespace quorrel::json
