/*
 * Tests the settings records. The camera format can be read from text, with error positions, or
 * from a parsed value, without them; the tests also cover its writer and description, the compact
 * replies for the page, and the upload reply read from a body. Readers accept an object with named
 * fields in any order, or an array holding the fields in a fixed order. Writers emit the fields in
 * a fixed order, with shortest float text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorrel/settings/records.hpp"
#include "quorrel/testing/outcome.hpp"

namespace quorrel {
namespace {

using json = nlohmann::json;

using testing::outcome;

// Object keys may come in any order and unknown keys are ignored. The array form takes width,
// height and fps in that order, null means no format, and surrounding white space is allowed.
TEST(CameraFormatText, ReadsObjectsArraysAndNull) {
  const std::pair<const char*, std::optional<CameraFormatChoice>> cases[] = {
      {R"({"width":1280,"height":720,"fps":30})", CameraFormatChoice{1280, 720, 30.0f}},
      {R"( [1920, 1080, 29.97] )", CameraFormatChoice{1920, 1080, 29.97f}},
      {R"({"width":1280,"height":720,"fps":30,"note":"x"})", CameraFormatChoice{1280, 720, 30.0f}},
      {R"({"fps":7.5,"height":2,"width":1})", CameraFormatChoice{1, 2, 7.5f}},
      {" null ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto read = parse_camera_format_opt(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, expected) << text;
  }
}

// A position points at the end of what was read. A duplicate field is reported at the end of its
// second key (column 21 for the second "width"), a missing field at the closing brace (column 14),
// and a bad value just past that value. A fourth array item fails as trailing characters at column
// 15, since reading stops after three.
TEST(CameraFormatText, ErrorsCarryPositions) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"width":1280,"width":640,"height":720,"fps":30})", "duplicate field `width` at line 1 column 21"},
      {R"({"height":720})", "missing field `width` at line 1 column 14"},
      {R"({"width":1280})", "missing field `height` at line 1 column 14"},
      {R"({"width":1,"height":2})", "missing field `fps` at line 1 column 22"},
      {R"({"width":-1,"height":720,"fps":30})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"width":1280.5,"height":720,"fps":30})",
       "invalid type: floating point `1280.5`, expected u32 at line 1 column 15"},
      {R"({"width":1,"height":2,"fps":null})", "invalid type: null, expected f32 at line 1 column 32"},
      {"[1920,1080]", "invalid length 2, expected struct CameraFormatChoice with 3 elements at line 1 column 11"},
      {"[1920,1080,30,4]", "trailing characters at line 1 column 15"},
      {"[1920,1080,30,]", "trailing comma at line 1 column 15"},
      {R"("1280x720")", "invalid type: string \"1280x720\", expected struct CameraFormatChoice at line 1 column 10"},
      {"nope", "expected ident at line 1 column 2"},
      {"nu", "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(outcome(parse_camera_format_opt(text)), error) << text;
}

// Without text there are no positions, and a fourth array item gets a length error instead of
// trailing characters. With height -2 and fps "x", fps is reported, which fits fields being
// checked in ascending key order, where "fps" comes before "height".
TEST(CameraFormatArgument, ValueRulesWithoutPositions) {
  const std::pair<const char*, const char*> errors[] = {
      {R"("1280x720")", "invalid type: string \"1280x720\", expected struct CameraFormatChoice"},
      {"true", "invalid type: boolean `true`, expected struct CameraFormatChoice"},
      {"[1920,1080]", "invalid length 2, expected struct CameraFormatChoice with 3 elements"},
      {"[1920,1080,30,1]", "invalid length 4, expected fewer elements in array"},
      {R"({"width":1,"height":-2,"fps":"x"})", "invalid type: string \"x\", expected f32"},
      {R"({"height":720})", "missing field `width`"},
      {R"({"width":1280})", "missing field `height`"},
  };
  for (const auto& [text, error] : errors) {
    EXPECT_EQ(outcome(deserialize_camera_format_opt(json::parse(text))), error) << text;
  }
  EXPECT_EQ(deserialize_camera_format_opt(json()).value(), std::optional<CameraFormatChoice>());
  EXPECT_EQ(deserialize_camera_format_opt(json::parse("[1920,1080,29.97]")).value(),
            std::optional(CameraFormatChoice{1920, 1080, 29.97f}));
}

// 1e300 overflows to infinity instead of being refused, and the writer emits a non-finite fps as
// null. 3.40282356e38, just past the largest float, rounds to the largest finite float rather than
// to infinity.
TEST(CameraFormatText, FrameRatesBeyondTheFloatRangeBecomeInfiniteAndAreWrittenAsNull) {
  const auto huge = parse_camera_format_opt(R"({"width":1,"height":1,"fps":1e300})").value();
  EXPECT_TRUE(std::isinf(huge->fps));
  EXPECT_EQ(serialize_camera_format(*huge), R"({"width":1,"height":1,"fps":null})");
  EXPECT_EQ(parse_camera_format_opt("[1,1,-3.4028235e38]").value()->fps, -3.4028235e38f);
  EXPECT_EQ(parse_camera_format_opt("[1,1,3.40282356e38]").value()->fps, 3.4028235e38f);
}

// Each listed fps, down to the smallest normal float, must survive a write and a read unchanged,
// with width at the u32 maximum. The description prints the fields in a struct-like form and
// "none" for an empty optional.
TEST(CameraFormatWriter, ShortestFloatAndRoundTrip) {
  EXPECT_EQ(serialize_camera_format({1280, 720, 30.0f}), R"({"width":1280,"height":720,"fps":30.0})");
  EXPECT_EQ(serialize_camera_format({640, 480, 29.97f}), R"({"width":640,"height":480,"fps":29.97})");
  EXPECT_EQ(serialize_camera_format({0, 0, std::numeric_limits<float>::quiet_NaN()}),
            R"({"width":0,"height":0,"fps":null})");
  for (float fps : {30.0f, 29.97f, 59.94f, 7.5f, 0.1f, 1e30f, 1.17549435e-38f}) {
    const CameraFormatChoice format{4294967295u, 1, fps};
    EXPECT_EQ(parse_camera_format_opt(serialize_camera_format(format)).value(), std::optional(format)) << fps;
  }
  EXPECT_EQ(describe_camera_format(CameraFormatChoice{1280, 720, 30.0f}),
            "CameraFormatChoice { width: 1280, height: 720, fps: 30.0 }");
  EXPECT_EQ(describe_camera_format(std::optional(CameraFormatChoice{1, 2, 29.97f})),
            "CameraFormatChoice { width: 1, height: 2, fps: 29.97 }");
  EXPECT_EQ(describe_camera_format(std::optional<CameraFormatChoice>()), "none");
}

// Replies are compact and use camelCase keys such as "inUse". An empty list gives "formats":[] and
// "current":null. Backslashes and quotes in ids and names are escaped, and the training count
// reaches the u64 maximum.
TEST(PageRecords, CompactReplies) {
  EXPECT_EQ(serialize_camera_format_list({{{1920, 1080, 30.0f}, {1280, 720, 30.0f}}, CameraFormatChoice{1920, 1080, 30.0f}}),
            R"({"formats":[{"width":1920,"height":1080,"fps":30.0},{"width":1280,"height":720,"fps":30.0}],)"
            R"("current":{"width":1920,"height":1080,"fps":30.0}})");
  EXPECT_EQ(serialize_camera_format_list({}), R"({"formats":[],"current":null})");
  const CameraInfo cameras[] = {{"\\\\?\\usb#vid_046d", "Kamera \"Büro\""}};
  EXPECT_EQ(serialize_camera_list(cameras), R"([{"id":"\\\\?\\usb#vid_046d","name":"Kamera \"Büro\""}])");
  EXPECT_EQ(serialize_camera_list({}), "[]");
  EXPECT_EQ(serialize_vcam_status({true, true, false, std::nullopt}),
            R"({"registered":true,"running":true,"inUse":false,"error":null})");
  EXPECT_EQ(serialize_vcam_status({false, false, true, "Fehler\n1"}),
            R"({"registered":false,"running":false,"inUse":true,"error":"Fehler\n1"})");
  EXPECT_EQ(serialize_training_info({true, 0, "C:\\Users\\a\\training"}),
            R"({"enabled":true,"count":0,"folder":"C:\\Users\\a\\training"})");
  EXPECT_EQ(serialize_training_info({false, 18446744073709551615u, ""}),
            R"({"enabled":false,"count":18446744073709551615,"folder":""})");
  EXPECT_EQ(serialize_background_pick(std::nullopt), "null");
  EXPECT_EQ(serialize_background_pick(BackgroundPick{"/a/b.png", "data:image/jpeg;base64,AAA="}),
            R"({"path":"/a/b.png","thumbnail":"data:image/jpeg;base64,AAA="})");
}

// An accepted reply is an object, with extra keys ignored, or a two-item array [count, full].
// Refusals cover missing, duplicate and mistyped fields, a short array, trailing text and a bare
// number. The duplicate "count" is reported at column 18, the end of its second key.
TEST(UploadReply, Cases) {
  const std::pair<const char*, UploadReply> accepted[] = {
      {R"({"count":12,"full":false,"day":"2024-01-01"})", UploadReply{12, false}},
      {R"( {"full":true,"count":0} )", UploadReply{0, true}},
      {"[12,true]", UploadReply{12, true}},
  };
  for (const auto& [body, reply] : accepted) EXPECT_EQ(parse_upload_reply(body).value(), reply) << body;

  const std::pair<const char*, const char*> rejected[] = {
      {R"({"full":true})", "missing field `count` at line 1 column 13"},
      {R"({"count":1})", "missing field `full` at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html>", "expected value at line 1 column 1"},
      {R"({"count":1,"full":true} x)", "trailing characters at line 1 column 25"},
      {R"({"count":1,"count":2,"full":true})", "duplicate field `count` at line 1 column 18"},
      {R"({"count":1,"full":true,"full":true})", "duplicate field `full` at line 1 column 29"},
      {"[12]", "invalid length 1, expected struct Reply with 2 elements at line 1 column 4"},
      {"[12,true,3]", "trailing characters at line 1 column 10"},
      {R"({"count":-1,"full":true})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"count":1,"full":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 23"},
      {"12", "invalid type: integer `12`, expected struct Reply at line 1 column 2"},
  };
  for (const auto& [body, error] : rejected) EXPECT_EQ(outcome(parse_upload_reply(body)), error) << body;
}

}  // namespace
}  // namespace quorrel
