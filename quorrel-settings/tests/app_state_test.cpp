/*
 * Pins the JSON format of the settings record: the exact default bytes in compact and pretty
 * layout, round trips through text and parsed values, and the reading rules with their exact error
 * messages. A table test reads each case twice and compares the results or the errors. One read
 * uses parse_app_state on the text; the other uses app_state_from_value on a nlohmann value. Later
 * tests cover the length limit on text fields and the places where the two readers must disagree:
 * duplicate keys, variant content given as an array, and which of several faults is reported.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quorrel/settings/app_state.hpp"

namespace quorrel {
namespace {

using json = nlohmann::json;

// Pretty layout: two spaces of indent per level, ": " after each key and no final line feed. The
// 15 fields come in this fixed order, which is not alphabetical.
constexpr std::string_view kDefaultPretty =
    "{\n"
    "  \"background\": {\n"
    "    \"blur\": {\n"
    "      \"radius_px\": 24\n"
    "    }\n"
    "  },\n"
    "  \"autostart\": true,\n"
    "  \"orientation\": {\n"
    "    \"rotation\": \"deg0\",\n"
    "    \"mirror\": false\n"
    "  },\n"
    "  \"cameraId\": null,\n"
    "  \"subject\": \"personOnly\",\n"
    "  \"engine\": \"classic\",\n"
    "  \"maxDistance\": \"off\",\n"
    "  \"cameraFormat\": null,\n"
    "  \"matteHdFailed\": null,\n"
    "  \"collectTraining\": false,\n"
    "  \"otherPeople\": false,\n"
    "  \"showMask\": false,\n"
    "  \"shareTraining\": false,\n"
    "  \"shareConsent\": 0,\n"
    "  \"installId\": null\n"
    "}";

// The same record in compact layout, with no spaces or line breaks.
constexpr std::string_view kDefaultCompact =
    R"({"background":{"blur":{"radius_px":24}},"autostart":true,"orientation":{"rotation":"deg0","mirror":false},)"
    R"("cameraId":null,"subject":"personOnly","engine":"classic","maxDistance":"off","cameraFormat":null,)"
    R"("matteHdFailed":null,"collectTraining":false,"otherPeople":false,"showMask":false,"shareTraining":false,)"
    R"("shareConsent":0,"installId":null})";

// write_app_state_pretty returns bytes, which are copied into a string for comparison.
std::string pretty(const AppState& state) {
  const auto bytes = write_app_state_pretty(state);
  return std::string(bytes.begin(), bytes.end());
}

// Every field is moved off its default, so a round trip cannot pass by falling back to defaults.
// The path has backslashes, a non-ASCII letter and quotes to exercise escaping. cameraId is the
// empty string, to tell it apart from null. shareConsent is the u32 maximum, and fps is a
// non-integer float.
AppState everything_set() {
  AppState s;
  s.background.value = BackgroundChoice::Image{"C:\\Users\\Jürgen\\bg \"1\".png"};
  s.autostart = false;
  s.orientation = {Rotation::Deg270, true};
  s.cameraId = "";
  s.subject = SubjectMode::PersonAndObjects;
  s.engine = EngineChoice::Unified;
  s.maxDistance = MaxDistance::Far;
  s.cameraFormat = CameraFormatChoice{1920, 1080, 29.97f};
  s.matteHdFailed = "1.2.3-beta.1+5";
  s.collectTraining = true;
  s.otherPeople = true;
  s.showMask = true;
  s.shareTraining = true;
  s.shareConsent = 4294967295u;
  s.installId = "0123456789abcdef0123456789abcdef";
  return s;
}

TEST(AppStateWriters, DefaultRecordBytes) {
  const AppState defaults;
  EXPECT_EQ(serialize_app_state(defaults), kDefaultCompact);
  // 342 bytes compact and 440 pretty. The pretty text has 23 line feeds and no final one, hence 24
  // lines.
  EXPECT_EQ(serialize_app_state(defaults).size(), 342u);
  const std::string text = pretty(defaults);
  EXPECT_EQ(text, kDefaultPretty);
  EXPECT_EQ(text.size(), 440u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 24);
}

TEST(AppStateWriters, BothLayoutsReadBack) {
  for (const AppState& state : {AppState{}, everything_set()}) {
    EXPECT_EQ(parse_app_state(serialize_app_state(state)).value(), state);
    EXPECT_EQ(parse_app_state(pretty(state)).value(), state);
    EXPECT_EQ(app_state_from_value(app_state_to_value(state)).value(), state);
  }
  // The nested format sits at depth 1: its members get four spaces, its closing brace gets two and
  // is followed by the comma. 29.97f prints as 29.97, not as a long binary expansion.
  EXPECT_NE(pretty(everything_set()).find("\"cameraFormat\": {\n    \"width\": 1920,\n    \"height\": 1080,\n"
                                          "    \"fps\": 29.97\n  },"),
            std::string::npos);
}

TEST(AppStateWriters, ValueFormHasAllFifteenKeysWithNulls) {
  const json value = app_state_to_value(AppState{});
  // Absent options stay as explicit null members and are not dropped, so all 15 keys are present.
  EXPECT_EQ(value.size(), 15u);
  EXPECT_TRUE(value.at("cameraId").is_null());
  EXPECT_TRUE(value.at("cameraFormat").is_null());
  EXPECT_EQ(value.at("background"), json::parse(R"({"blur":{"radius_px":24}})"));
}

// Each case: the JSON text of a record, then what it reads as (from text and from a value)
// or the error of each reader.
struct ReadCase {
  const char* text;
  std::function<void(AppState&)> expect;  // null: the read fails
  // Only compared when expect is null. The text reader adds line and column; the value reader has
  // no position.
  const char* text_error = "";
  const char* value_error = "";
};

TEST(AppStateReaders, RulesAsTable) {
  // Unknown keys, and keys in a different case, are ignored. A one-member object names an enum
  // variant. An array fills fields in order, so "[]" keeps every default. Error columns point at
  // the last character of the offending token: in {"autostart":null} the null ends at column 17.
  // 4294967296 is one past the u32 maximum.
  const ReadCase cases[] = {
      {"{}", [](AppState&) {}},
      {R"({"autostart":false})", [](AppState& s) { s.autostart = false; }},
      {R"({"Autostart":false,"AUTOSTART":1})", [](AppState&) {}},
      {R"({"cameraId":null})", [](AppState&) {}},
      {R"({"cameraId":""})", [](AppState& s) { s.cameraId = ""; }},
      {R"({"shareConsent":2})", [](AppState& s) { s.shareConsent = 2; }},
      {R"({"shareTraining":true,"shareConsent":0,"cameraFormat":[640,480,15]})",
       [](AppState& s) {
         // shareTraining true with shareConsent 0 is accepted as given. The format array reads
         // positionally as width, height and fps.
         s.shareTraining = true;
         s.cameraFormat = CameraFormatChoice{640, 480, 15.0f};
       }},
      {R"({"unknown":{"deep":[1,{"x":null}]},"engine":{"unified":null}})",
       [](AppState& s) { s.engine = EngineChoice::Unified; }},
      {R"({"orientation":{"mirror":true,"rotation":"deg180","x":1}})",
       [](AppState& s) { s.orientation = {Rotation::Deg180, true}; }},
      {R"({"orientation":["deg90",true]})", [](AppState& s) { s.orientation = {Rotation::Deg90, true}; }},
      {"[]", [](AppState&) {}},
      {R"([{"color":{"r":1,"g":2,"b":3}},false])",
       [](AppState& s) {
         // The background variant is given as a one-member object, and autostart as the second
         // array item.
         s.background.value = BackgroundChoice::Color{1, 2, 3};
         s.autostart = false;
       }},
      {R"({"autostart":null})", nullptr, "invalid type: null, expected a boolean at line 1 column 17",
       "invalid type: null, expected a boolean"},
      {R"({"shareConsent":2.0})", nullptr, "invalid type: floating point `2.0`, expected u32 at line 1 column 19",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"shareConsent":-1})", nullptr, "invalid value: integer `-1`, expected u32 at line 1 column 18",
       "invalid value: integer `-1`, expected u32"},
      {R"({"shareConsent":4294967296})", nullptr,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"installId":5})", nullptr, "invalid type: integer `5`, expected a string at line 1 column 14",
       "invalid type: integer `5`, expected a string"},
      {R"({"orientation":{"rotation":"deg90"}})", nullptr, "missing field `mirror` at line 1 column 35",
       "missing field `mirror`"},
      {R"({"orientation":["deg90"]})", nullptr,
       "invalid length 1, expected struct Orientation with 2 elements at line 1 column 24",
       "invalid length 1, expected struct Orientation with 2 elements"},
      {R"({"orientation":["deg90",true,1]})", nullptr, "trailing characters at line 1 column 30",
       "invalid length 3, expected fewer elements in array"},
      {R"({"engine":"Unified"})", nullptr,
       "unknown variant `Unified`, expected `classic` or `unified` at line 1 column 19",
       "unknown variant `Unified`, expected `classic` or `unified`"},
      {"5", nullptr, "invalid type: integer `5`, expected struct AppState at line 1 column 1",
       "invalid type: integer `5`, expected struct AppState"},
      {"[{\"blur\":{\"radius_px\":24}},true,{\"rotation\":\"deg0\",\"mirror\":false},null,\"personOnly\","
       "\"classic\",\"off\",null,null,false,false,false,false,0,null,1]",
       nullptr, "trailing characters at line 1 column 143", "invalid length 16, expected fewer elements in array"},
  };
  // Both readers get the same input. The expected state starts from the defaults, and expect
  // applies the changes.
  for (const ReadCase& c : cases) {
    const auto from_text = parse_app_state(c.text);
    const auto from_value = app_state_from_value(json::parse(c.text));
    if (c.expect) {
      AppState expected;
      c.expect(expected);
      ASSERT_TRUE(from_text) << c.text << ": " << from_text.error();
      ASSERT_TRUE(from_value) << c.text << ": " << from_value.error();
      EXPECT_EQ(*from_text, expected) << c.text;
      EXPECT_EQ(*from_value, expected) << c.text;
    } else {
      // A read that succeeds when it should fail shows as "ok" in the failure message.
      EXPECT_EQ(from_text ? "ok" : from_text.error(), c.text_error) << c.text;
      EXPECT_EQ(from_value ? "ok" : from_value.error(), c.value_error) << c.text;
    }
  }
}

TEST(AppStateReaders, ATextValueLongerThanTheLimitFitsNoField) {
  // The limit is inclusive: a value of exactly kMaxSettingsTextBytes bytes reads, and one byte
  // more is refused in every text field.
  const std::string longest(kMaxSettingsTextBytes, 'x');
  const std::string refused = "invalid length 32769, expected a string of at most 32768 bytes";
  for (const std::string key : {"cameraId", "matteHdFailed", "installId"}) {
    EXPECT_TRUE(parse_app_state("{\"" + key + "\":\"" + longest + "\"}")) << key;
    const std::string text = "{\"" + key + "\":\"" + longest + "x\"}";
    // The column is text.size() - 1, the closing quote of the long string, which only the closing
    // brace follows.
    EXPECT_EQ(parse_app_state(text).error(), refused + " at line 1 column " + std::to_string(text.size() - 1));
    EXPECT_EQ(app_state_from_value(json::parse(text)).error(), refused);
  }
  // The image path, nested two objects deep, has the same limit.
  EXPECT_TRUE(parse_app_state(R"({"background":{"image":{"path":")" + longest + "\"}}}"));
  const std::string picture = R"({"background":{"image":{"path":")" + longest + "x\"}}}";
  EXPECT_EQ(app_state_from_value(json::parse(picture)).error(), refused);
  // Only the prefix is checked, because the nesting moves the column.
  EXPECT_TRUE(parse_app_state(picture).error().starts_with(refused + " at line 1"));
}

TEST(AppStateReaders, TextAndValueDifferWhereTheyShould) {
  // A key given twice: text refuses it, a parsed value only holds the last one.
  const char* twice = R"({"autostart":false,"autostart":true})";
  // Column 30 is the last character of the second "autostart" key.
  EXPECT_EQ(parse_app_state(twice).error(), "duplicate field `autostart` at line 1 column 30");
  EXPECT_TRUE(app_state_from_value(json::parse(twice)).value().autostart);

  // A background's content as an array of its fields is read from text only.
  const char* array_content = R"({"background":{"blur":[30]}})";
  // [30] fills radius_px by position; the value reader only accepts variant content as an object.
  EXPECT_EQ(std::get<BackgroundChoice::Blur>(parse_app_state(array_content).value().background.value).radius_px, 30u);
  EXPECT_EQ(app_state_from_value(json::parse(array_content)).error(), "invalid type: sequence, expected struct variant");
  // A Color array needs all three components; two is a length error.
  EXPECT_EQ(parse_app_state(R"({"background":{"color":[1,2]}})").error(),
            "invalid length 2, expected struct variant BackgroundChoice::Color with 3 elements at line 1 column 28");
  EXPECT_EQ(parse_app_state(R"({"background":{"image":"x.png"}})").error(),
            "invalid type: string \"x.png\", expected struct variant BackgroundChoice::Image at line 1 column 30");
  EXPECT_EQ(parse_app_state(R"({"background":{"blur":{"radius_px":1,"radius_px":2}}})").error(),
            "duplicate field `radius_px` at line 1 column 48");

  // Members of a parsed value are read in ascending key order, so the first faulty key in
  // that order is the one reported; from text it is the first in the text.
  const char* two_faults = R"({"showMask":1,"autostart":2})";
  // Column 13 is showMask's value 1. The value reader reports autostart because it sorts before
  // showMask.
  EXPECT_EQ(parse_app_state(two_faults).error(), "invalid type: integer `1`, expected a boolean at line 1 column 13");
  EXPECT_EQ(app_state_from_value(json::parse(two_faults)).error(), "invalid type: integer `2`, expected a boolean");

  EXPECT_EQ(parse_app_state("{} \n x").error(), "trailing characters at line 2 column 2");
  EXPECT_TRUE(parse_app_state(" \t\r\n{}\r\n "));
}

}  // namespace
}  // namespace quorrel
