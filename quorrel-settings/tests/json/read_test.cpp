#include <gtest/gtest.h>

#include "quorrel/settings/json/read.hpp"

namespace quorrel::json {
namespace {

TEST(Describe, FoundValuesAsTheMessagesName) {
  const std::pair<nlohmann::json, std::string_view> cases[] = {
      {nullptr, "null"},
      {false, "boolean `false`"},
      {-7, "integer `-7`"},
      {18446744073709551615u, "integer `18446744073709551615`"},
      {24.0, "floating point `24.0`"},
      {nlohmann::json::array(), "sequence"},
      {nlohmann::json::object(), "map"},
      {"plain ä", "string \"plain ä\""},
      {"q\"b\\n\nt\t\x01\x7f", "string \"q\\\"b\\\\n\\nt\\t\\u{1}\\u{7f}\""},
      // C1 controls are unprintable too; other characters beyond ASCII stay as they are.
      {"a\xC2\x85z\xC2\xA0", "string \"a\\u{85}z\xC2\xA0\""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe(View(value)), text) << value.dump();
}

}  // namespace
}  // namespace quorrel::json
