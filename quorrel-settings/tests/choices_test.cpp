/*
 * Tests the readers that turn a JSON value into one of the settings enumerations or into a
 * background choice. They check the accepted shapes and the exact error text of every refusal, and
 * they also test the writer that turns a background choice back into compact text. Each
 * enumeration accepts a bare string name, or a map with one key whose value is null. The
 * background choice accepts only the map form, with an object of fields. Results go through
 * `outcome`, which the expected strings treat as "ok" on success and as the error message
 * otherwise, so any change to a message's wording fails here.
 */
#include <gtest/gtest.h>

#include "quorrel/settings/choices.hpp"
#include "quorrel/testing/outcome.hpp"

namespace quorrel {
namespace {

using json = nlohmann::json;

using testing::outcome;

// One table row: the JSON text handed to a reader and the outcome string it must produce.
struct EnumCase {
  const char* argument;
  std::string expected;  // "ok" or the error
};

TEST(EnumerationReaders, AcceptedAndRejectedForms) {
  // The name list the rotation reader quotes for an unknown variant; shared by several rows, so
  // every unknown-name message must list the names the same way.
  const std::string rotations = "one of `deg0`, `deg90`, `deg180`, `deg270`";
  // Both accepted forms are covered, the string and the single-key map with null. Matching is
  // case-sensitive, so "Deg90" is refused. In the map form the value must be unit. Maps with zero
  // or two keys are refused before any name is looked at.
  const EnumCase rotation_cases[] = {
      {R"("deg90")", "ok"},
      {R"({"deg90":null})", "ok"},
      {R"({"deg90":0})", "invalid type: integer `0`, expected unit"},
      {R"("Deg90")", "unknown variant `Deg90`, expected " + rotations},
      {R"({"Deg90":null})", "unknown variant `Deg90`, expected " + rotations},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"deg0":null,"deg90":null})", "invalid value: map, expected map with a single key"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
      {R"(2.5)", "invalid type: floating point `2.5`, expected string or map"},
  };
  // The argument text is streamed after a failed comparison so the failing row can be told apart.
  for (const auto& c : rotation_cases) EXPECT_EQ(outcome(deserialize_rotation(json::parse(c.argument))), c.expected) << c.argument;

  // A default-constructed json is null, which is neither a string nor a map, so it is refused by
  // type before any name check.
  EXPECT_EQ(outcome(deserialize_subject_mode(json())), "invalid type: null, expected string or map");
  // Names are matched whole, so "person" matches neither mode. With only two variants the message
  // joins them with "or" instead of "one of".
  EXPECT_EQ(outcome(deserialize_subject_mode(json::parse(R"("person")"))),
            "unknown variant `person`, expected `personOnly` or `personAndObjects`");
  EXPECT_EQ(outcome(deserialize_engine_choice(json::parse("1"))), "invalid type: integer `1`, expected string or map");
  // White space inside the string is part of the name, so " classic" is an unknown variant.
  EXPECT_EQ(outcome(deserialize_engine_choice(json::parse(R"(" classic")"))),
            "unknown variant ` classic`, expected `classic` or `unified`");
  EXPECT_EQ(outcome(deserialize_max_distance(json::parse(R"(["far"])"))),
            "invalid type: sequence, expected string or map");
  // In the map form the value must be null; an empty array is refused as a sequence where unit was
  // expected.
  EXPECT_EQ(outcome(deserialize_max_distance(json::parse(R"({"near":[]})"))), "invalid type: sequence, expected unit");
  EXPECT_EQ(outcome(deserialize_max_distance(json::parse(R"("nearby")"))),
            "unknown variant `nearby`, expected one of `off`, `near`, `medium`, `far`");
}

// name_of and each reader must agree for every listed value, so a name changed in only one of the
// two places fails here.
TEST(EnumerationReaders, EveryNameReadsBackAsItsValue) {
  for (auto v : {Rotation::Deg0, Rotation::Deg90, Rotation::Deg180, Rotation::Deg270}) {
    EXPECT_EQ(deserialize_rotation(json(name_of(v))), v);
  }
  for (auto v : {SubjectMode::PersonOnly, SubjectMode::PersonAndObjects}) {
    EXPECT_EQ(deserialize_subject_mode(json(name_of(v))), v);
  }
  for (auto v : {EngineChoice::Classic, EngineChoice::Unified}) {
    EXPECT_EQ(deserialize_engine_choice(json(name_of(v))), v);
  }
  for (auto v : {MaxDistance::Off, MaxDistance::Near, MaxDistance::Medium, MaxDistance::Far}) {
    EXPECT_EQ(deserialize_max_distance(json(name_of(v))), v);
  }
  // The text names are camelCase, while the C++ enumerators are PascalCase.
  EXPECT_EQ(name_of(SubjectMode::PersonAndObjects), "personAndObjects");
  EXPECT_EQ(name_of(Rotation::Deg270), "deg270");
}

// Unlike the enumerations, the background variants carry fields, so a bare string name is refused
// as a unit variant.
TEST(BackgroundReader, AcceptedAndRejectedForms) {
  // The rows follow the order of checks: string or map, single key, known variant, field object,
  // required field, then that field's type and range. Extra fields such as "extra" are ignored. A
  // float is refused even when it is whole (24.0, 2.4e1), and u32 takes 0 through 4294967295. With
  // r=300 and g=-1 the error names g, which fits fields being visited in ascending key order. An
  // empty path is accepted.
  const EnumCase cases[] = {
      {R"("blur")", "invalid type: unit variant, expected struct variant"},
      {R"("grey")", "unknown variant `grey`, expected one of `blur`, `color`, `image`"},
      {R"({"grey":{}})", "unknown variant `grey`, expected one of `blur`, `color`, `image`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"blur":{},"color":{}})", "invalid value: map, expected map with a single key"},
      {R"(7)", "invalid type: integer `7`, expected string or map"},
      {R"({"blur":{"radius_px":24,"extra":[1,2]}})", "ok"},
      {R"({"blur":{}})", "missing field `radius_px`"},
      {R"({"blur":{"radius_px":24.5}})", "invalid type: floating point `24.5`, expected u32"},
      {R"({"blur":{"radius_px":24.0}})", "invalid type: floating point `24.0`, expected u32"},
      {R"({"blur":{"radius_px":2.4e1}})", "invalid type: floating point `24.0`, expected u32"},
      {R"({"blur":{"radius_px":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"blur":{"radius_px":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"blur":{"radius_px":"24"}})", "invalid type: string \"24\", expected u32"},
      {R"({"blur":{"radius_px":4294967295}})", "ok"},
      {R"({"blur":[24]})", "invalid type: sequence, expected struct variant"},
      {R"({"blur":null})", "invalid type: null, expected struct variant"},
      {R"({"color":{"g":0,"b":0}})", "missing field `r`"},
      {R"({"color":{"r":0,"b":0}})", "missing field `g`"},
      {R"({"color":{"r":256,"g":0,"b":0}})", "invalid value: integer `256`, expected u8"},
      {R"({"color":{"r":300,"g":-1,"b":0}})", "invalid value: integer `-1`, expected u8"},
      {R"({"color":{"r":1,"g":2,"b":true}})", "invalid type: boolean `true`, expected u8"},
      {R"({"image":{"path":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"image":{"path":""}})", "ok"},
  };
  // The argument text is streamed on a mismatch so the failing row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(deserialize_background_choice(json::parse(c.argument))), c.expected) << c.argument;
  }
}

// Each variant's fields land in the right members whatever their order in the text: the color
// written as b, r, g still reads as {1, 2, 3}.
TEST(BackgroundReader, ReadsEachVariantsFields) {
  EXPECT_EQ(deserialize_background_choice(json::parse(R"({"blur":{"radius_px":4294967295}})"))->value,
            (BackgroundChoice{BackgroundChoice::Blur{4294967295u}}.value));
  EXPECT_EQ(deserialize_background_choice(json::parse(R"({"color":{"b":3,"r":1,"g":2}})"))->value,
            (BackgroundChoice{BackgroundChoice::Color{1, 2, 3}}.value));
  EXPECT_EQ(deserialize_background_choice(json::parse(R"({"image":{"path":"C:\\Bilder\\bg.png"}})"))->value,
            (BackgroundChoice{BackgroundChoice::Image{"C:\\Bilder\\bg.png"}}.value));
  // A value built in code holds its integers as signed numbers; they read the same.
  EXPECT_EQ(deserialize_background_choice(json{{"color", {{"r", 10}, {"g", 20}, {"b", 30}}}})->value,
            (BackgroundChoice{BackgroundChoice::Color{10, 20, 30}}.value));
}

// Writes a choice through a default-layout Writer, which the expected texts show to be compact,
// and returns the text taken out of it.
std::string compact(const BackgroundChoice& choice) {
  quorrel::json::Writer out;
  quorrel::json::write(out, choice);
  return out.take();
}

// A default-constructed choice is a blur of radius 24. Color fields are written r, g, b, quotes in
// a path are escaped, and characters beyond ASCII are written as they are. Each text is also read
// back and must equal the original, which keeps the writer and the reader in step.
TEST(BackgroundWriter, CompactFormsAndRoundTrip) {
  const std::pair<BackgroundChoice, const char*> cases[] = {
      {BackgroundChoice{}, R"({"blur":{"radius_px":24}})"},
      {BackgroundChoice{BackgroundChoice::Color{10, 20, 30}}, R"({"color":{"r":10,"g":20,"b":30}})"},
      {BackgroundChoice{BackgroundChoice::Image{"background.png"}}, R"({"image":{"path":"background.png"}})"},
      {BackgroundChoice{BackgroundChoice::Image{"Hintergrund \"grün\".png"}},
       R"({"image":{"path":"Hintergrund \"grün\".png"}})"},
  };
  for (const auto& [choice, text] : cases) {
    EXPECT_EQ(compact(choice), text);
    EXPECT_EQ(deserialize_background_choice(json::parse(text)), choice);
  }
}

}  // namespace
}  // namespace quorrel
