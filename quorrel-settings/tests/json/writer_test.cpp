/*
 * Tests the JSON writer and its number formatting. format_f32 gives the shortest text that reads
 * back to the same float, adding ".0" to whole values. format_f64_plain never uses an exponent.
 * Non-finite values format as NaN and inf by name, but the Writer emits them as null. The Writer
 * is driven by begin, end, key and value calls in document order, in compact layout or in pretty
 * layout indented by two blanks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorrel/settings/json/writer.hpp"

namespace quorrel::json {
namespace {

// Exponent form is used for some values, such as 1e30 and 1.5e-7, while 1e15 and 0.00001 are
// written out in full. Every text is also read back with strtof and must give the same float.
TEST(FormatF32, ShortestRoundTripWithPointZeroOnWholeValues) {
  const std::pair<float, const char*> cases[] = {
      {30.0f, "30.0"},     {29.97f, "29.97"},   {0.0f, "0.0"},     {-0.0f, "-0.0"},      {59.94f, "59.94"},
      {0.1f, "0.1"},       {1e30f, "1e30"},     {1.5e-7f, "1.5e-7"}, {0.00001f, "0.00001"}, {-2.5f, "-2.5"},
      {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e38"}, {1e15f, "1000000000000000.0"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_f32(value), text) << value;
    EXPECT_EQ(std::strtof(format_f32(value).c_str(), nullptr), value);
  }
}

TEST(FormatF64Plain, NeverUsesAnExponent) {
  EXPECT_EQ(format_f64_plain(24.0), "24.0");
  EXPECT_EQ(format_f64_plain(24.5), "24.5");
  EXPECT_EQ(format_f64_plain(1280.5), "1280.5");
  EXPECT_EQ(format_f64_plain(1e21), "1000000000000000000000.0");
  EXPECT_EQ(format_f64_plain(1.5e-7), "0.00000015");
  EXPECT_EQ(format_f64_plain(-0.1), "-0.1");
}

TEST(FormatFloats, NonFiniteValuesHaveAName) {
  EXPECT_EQ(format_f64_plain(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_f64_plain(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "inf");
}

TEST(Writer, NonFiniteFloatsAreNull) {
  Writer out;
  out.begin_array();
  out.f32(std::numeric_limits<float>::quiet_NaN());
  out.f32(std::numeric_limits<float>::infinity());
  out.end_array();
  EXPECT_EQ(out.text(), "[null,null]");
}

// Builds one object with nested objects, an array, escapes, an empty object and null. Its keys are
// deliberately not in sorted order, so the output proves that insertion order is kept.
void write_sample(Writer& out) {
  out.begin_object();
  out.key("b");
  out.begin_object();
  out.key("x");
  out.unsigned_integer(1);
  out.end_object();
  out.key("a");
  out.begin_array();
  out.signed_integer(-1);
  out.string("q\"\\\n\x01ä");
  out.end_array();
  out.key("e");
  out.begin_object();
  out.end_object();
  out.key("n");
  out.null();
  out.end_object();
}

TEST(Writer, CompactKeepsOrderAndEscapes) {
  Writer out;
  write_sample(out);
  EXPECT_EQ(out.text(), "{\"b\":{\"x\":1},\"a\":[-1,\"q\\\"\\\\\\n\\u0001ä\"],\"e\":{},\"n\":null}");
}

TEST(Writer, PrettyIndentsTwoBlanksWithoutFinalLineFeed) {
  Writer out(Writer::Layout::Pretty);
  write_sample(out);
  EXPECT_EQ(out.text(),
            "{\n"
            "  \"b\": {\n"
            "    \"x\": 1\n"
            "  },\n"
            "  \"a\": [\n"
            "    -1,\n"
            "    \"q\\\"\\\\\\n\\u0001ä\"\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"n\": null\n"
            "}");
}

// A byte that cannot be part of valid UTF-8 is written as a replacement sequence instead of
// raising an error.
TEST(Writer, InvalidUtf8IsReplacedNotFatal) { EXPECT_EQ(quote("a\xff"), "\"a\xEF\xBF\xBD\""); }

}  // namespace
}  // namespace quorrel::json
