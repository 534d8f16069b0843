/*
 * Tests two JSON parsers. parse_text builds a tree that keeps member order, duplicate keys and the
 * byte offset of each value. parse_value builds an nlohmann::json value. The tests also cover
 * View, which visits an object's members sorted by key bytes. A parse error is a message plus a
 * byte offset, and render turns that offset into "line L column C" against the same text. Both
 * parsers refuse nesting beyond the same depth.
 */
#include <gtest/gtest.h>

#include "quorrel/settings/json/document.hpp"

namespace quorrel::json {
namespace {

// Parses the text and returns "ok" or the rendered error, so each case reduces to one comparable
// string.
std::string text_error(std::string_view text) {
  auto tree = parse_text(text);
  if (tree) return "ok";
  return render(tree.error(), text);
}

TEST(ParseText, SyntaxErrorsCarryTheirPosition) {
  // Columns count the characters on the line up to and including the offending one, and an empty
  // text gives column 0. So "   " ends at column 3 and "x" fails at column 1. A literal cut short,
  // like "nul", is an EOF error, while a wrong letter gives "expected ident" at that letter:
  // "nulx" fails at column 4.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  @", "expected value at line 3 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      // The literal is judged by its own first character, not by the key or white space before it.
      {"{\"cameraFormat\":nulx}", "expected ident at line 1 column 20"},
      {"{\"cameraFormat\": \n  tx}", "expected ident at line 2 column 4"},
      {"{\"cameraFormat\":nu", "EOF while parsing a value at line 1 column 18"},
      {"{\"a\":1, \"b\": fals", "EOF while parsing a value at line 1 column 17"},
      {"[true, nun]", "expected ident at line 1 column 10"},
      {"[12, x]", "expected value at line 1 column 6"},
      {"{\"a\":\"b\",\"c\":x}", "expected value at line 1 column 14"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(text_error(text), error) << text;
}

TEST(ParseText, KeepsTextOrderDuplicatesAndPositions) {
  const std::string_view text = "{\"b\": 1,\n \"a\": [true, -2, 2.5], \"b\": \"x\"}";
  auto tree = parse_text(text);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->members.size(), 3u);
  EXPECT_EQ(tree->members[0].key, "b");
  EXPECT_EQ(tree->members[1].key, "a");
  EXPECT_EQ(tree->members[2].key, "b");
  EXPECT_EQ(tree->members[0].value.kind, Kind::Unsigned);
  // Offsets point just after each scalar.
  EXPECT_EQ(text.substr(0, tree->members[0].value.offset), "{\"b\": 1");
  const TextNode& array = tree->members[1].value;
  ASSERT_EQ(array.items.size(), 3u);
  EXPECT_EQ(array.items[1].kind, Kind::Signed);
  EXPECT_EQ(array.items[1].signed_value, -2);
  EXPECT_EQ(text.substr(0, array.items[1].offset), "{\"b\": 1,\n \"a\": [true, -2");
  EXPECT_EQ(text.substr(0, array.items[2].offset), "{\"b\": 1,\n \"a\": [true, -2, 2.5");
  EXPECT_EQ(text.substr(0, tree->members[2].key_offset), "{\"b\": 1,\n \"a\": [true, -2, 2.5], \"b\"");
  EXPECT_EQ(render(ReadError{"m", array.items[2].offset}, text), "m at line 2 column 20");
}

// 128 nested levels parse, while 100000 return "recursion limit exceeded" instead of recursing
// that deep.
TEST(ParseText, RefusesDeepNestingInsteadOfOverflowingTheStack) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto tree = parse_text(deep);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message, "recursion limit exceeded");
  EXPECT_TRUE(parse_text(std::string(128, '[') + std::string(128, ']')));
}

// The limit is again 128 levels: the 129th '[' is reported at column 129, even when no bracket is
// ever closed. At the limit nothing is lost, since the 128 nested arrays dump back to all 256
// brackets.
TEST(ParseValue, RefusesDeepNestingAsTheTextReaderDoes) {
  auto deep = parse_value(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
  // Never closed: refused at the limit, without building the levels beyond it.
  EXPECT_EQ(parse_value(std::string(10'000'000, '[')).error(), "recursion limit exceeded at line 1 column 129");
  auto limit = parse_value(std::string(128, '[') + std::string(128, ']'));
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->dump().size(), 256u);
}

// A repeated key keeps its last value, so "a" becomes 2. The dump lists object keys sorted, as
// nlohmann::json's default object stores them, while arrays keep their order.
TEST(ParseValue, KeepsTheLastOfRepeatedKeysAndRefusesWhatIsNotJson) {
  auto value = parse_value("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["a"], 2);
  EXPECT_EQ(parse_value("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_FALSE(parse_value("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(parse_value("{} x"));
  auto all = parse_value(R"({"b":[null,true,-2,3,2.5,"x",{}],"a":{"c":[]}})");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->dump(), R"({"a":{"c":[]},"b":[null,true,-2,3,2.5,"x",{}]})");
}

// Keys are compared as raw bytes, so "B" comes before "b", and a key whose first byte is above
// 0x7F comes after every ASCII key.
TEST(View, VisitsParsedMembersInAscendingByteOrder) {
  const nlohmann::json value = nlohmann::json::parse("{\"r\":1,\"g\":2,\"b\":3,\"\xC3\xA4\":4,\"B\":5}");
  std::string keys;
  for (const ViewMember& m : View(value).members()) keys += std::string(m.key) + ",";
  EXPECT_EQ(keys, "B,b,g,r,\xC3\xA4,");
}

}  // namespace
}  // namespace quorrel::json
