/*
 * Tests the command table and the dispatch in front of it, calling each command by name with a
 * JSON or bytes payload through the headless backend, the way the page does. One test reads the
 * table directly without starting the app. The others call start() first, so the app loop runs on
 * its own thread and answers. They check that unknown names get a "not found" text, and that
 * malformed arguments get the argument reader's exact text while the shared settings and the
 * settings file stay untouched. They also check that stray keys are ignored, and that update
 * replies keep their members in declared order.
 */
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "quorrel/app/commands/command_table.hpp"
#include "quorrel/settings/settings_file.hpp"

namespace quorrel {
namespace {

using framework::Json;
using testing::CommandsApp;
using testing::error_text;
using testing::json_of;
using testing::reply_text;

using Commands = CommandsApp;

// Each name misses a real one by case, surrounding whitespace, a trailing or missing character, an
// embedded NUL or sheer length, or is empty; none may match.
TEST_F(Commands, NamesOutsideTheTableAreNotFound) {
  start();
  const std::vector<std::string> names = {
      "Get_settings", "get_settings ", " get_settings", "GET_SETTINGS", "get_setting", "get_settingss",
      "set_camera\n", "set_share_trainingx",          // 19 bytes
      "use_saved_background_im",                      // 23 bytes
      "use_saved_background_ima",                     // 24 bytes, no such name
      "get_background_thumbnailx",                    // 25 bytes
      "use_saved_background_imagex",                  // 27 bytes
      std::string(4000, 'g'), "", "plugin", "set_camer", "set_enginf", "stop_previeW",
      std::string("get_settings\0", 13)};
  for (const std::string& name : names) {
    // The expected text holds the name verbatim, so the NUL-carrying and 4000-byte names must come
    // back unchanged. The streamed size tells the failing case apart when the name itself does not
    // print.
    EXPECT_EQ(error_text(call(name)), "Command " + name + " not found") << name.size();
  }
}

// No start(): command_table() and find_command are read without any app running.
TEST_F(Commands, TheTableHoldsThirtyTwoCommandsElevenOfThemOnTheCallingThread) {
  std::size_t sync = 0;
  for (const CommandEntry& entry : command_table()) {
    // Lookup must return this very entry by address, so a second entry with the same name would
    // fail here.
    EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
    // The bool adds one for each Sync entry.
    sync += entry.mode == CommandMode::Sync;
  }
  EXPECT_EQ(command_table().size(), 32u);
  EXPECT_EQ(sync, 11u);
}

// One malformed call: the command, its payload (JSON or bytes) and the exact reply text expected.
struct BadArgs {
  const char* command;
  framework::InvokeBody body;
  std::string expected;
};

TEST_F(Commands, BadArgumentsAreAnsweredWithTheReadersTextAndChangeNothing) {
  start();
  // Snapshot taken before any bad call and compared after all of them, so no call may change the
  // settings even partly.
  const AppState before = handle->state<SharedSettings>().clone();
  // Each text names one offending key. set_orientation with both keys bad reports only rotation;
  // with rotation valid it reports the missing mirror. An array payload counts as missing the key,
  // while a bytes payload gets its own text.
  const std::vector<BadArgs> cases = {
      {"set_autostart", Json{{"enabled", 1}},
       "invalid args `enabled` for command `set_autostart`: invalid type: integer `1`, expected a boolean"},
      {"set_autostart", Json{{"enabled", "true"}},
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", expected a boolean"},
      {"set_show_mask", Json{{"enabled", nullptr}},
       "invalid args `enabled` for command `set_show_mask`: invalid type: null, expected a boolean"},
      {"get_preview_frame", Json{{"after", 1.0}},
       "invalid args `after` for command `get_preview_frame`: invalid type: floating point `1.0`, expected u64"},
      {"get_preview_frame", Json{{"after", -1}},
       "invalid args `after` for command `get_preview_frame`: invalid value: integer `-1`, expected u64"},
      {"get_preview_frame", Json{{"after", "1"}},
       "invalid args `after` for command `get_preview_frame`: invalid type: string \"1\", expected u64"},
      {"set_engine", Json{{"engine", "Unified"}},
       "invalid args `engine` for command `set_engine`: unknown variant `Unified`, expected `classic` or `unified`"},
      {"set_engine", Json{{"engine", nullptr}},
       "invalid args `engine` for command `set_engine`: invalid type: null, expected string or map"},
      {"set_engine", Json::object(),
       "invalid args `engine` for command `set_engine`: command set_engine missing required key engine"},
      {"set_engine", Json::array({"unified"}),
       "invalid args `engine` for command `set_engine`: command set_engine missing required key engine"},
      {"set_engine", framework::Bytes{1, 2, 3},
       "invalid args `engine` for command `set_engine`: command set_engine expected a value for key engine but the "
       "IPC call used a bytes payload"},
      {"start_preview", framework::Bytes{},
       "invalid args `deviceId` for command `start_preview`: command start_preview expected a value for key "
       "deviceId but the IPC call used a bytes payload"},
      {"set_max_distance", Json{{"maxDistance", "Far"}},
       "invalid args `maxDistance` for command `set_max_distance`: unknown variant `Far`, expected one of `off`, "
       "`near`, `medium`, `far`"},
      {"set_orientation", Json{{"rotation", "deg45"}, {"mirror", "no"}},
       "invalid args `rotation` for command `set_orientation`: unknown variant `deg45`, expected one of `deg0`, "
       "`deg90`, `deg180`, `deg270`"},
      {"set_orientation", Json{{"rotation", "deg90"}},
       "invalid args `mirror` for command `set_orientation`: command set_orientation missing required key mirror"},
      {"set_camera", Json{{"cameraId", 7}},
       "invalid args `cameraId` for command `set_camera`: invalid type: integer `7`, expected a string"},
      {"set_camera_format", Json{{"format", Json::array({1280, 720})}},
       "invalid args `format` for command `set_camera_format`: invalid length 2, expected struct "
       "CameraFormatChoice with 3 elements"},
      {"set_camera_format", Json{{"format", Json{{"width", -1}, {"height", 720}, {"fps", 30}}}},
       "invalid args `format` for command `set_camera_format`: invalid value: integer `-1`, expected u32"},
      {"set_background", Json{{"background", "blur"}},
       "invalid args `background` for command `set_background`: invalid type: unit variant, expected struct "
       "variant"},
      {"set_subject", Json{{"subject", 1}},
       "invalid args `subject` for command `set_subject`: invalid type: integer `1`, expected string or map"},
      {"set_share_training", Json{{"enabled", 1}},
       "invalid args `enabled` for command `set_share_training`: invalid type: integer `1`, expected a boolean"},
  };
  for (const BadArgs& bad : cases) EXPECT_EQ(error_text(call(bad.command, bad.body)), bad.expected) << bad.command;
  // Equality of the whole settings state after twenty-one refused calls.
  EXPECT_EQ(handle->state<SharedSettings>().clone(), before);
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "nothing was written";
}

TEST_F(Commands, UnrelatedKeysAreIgnoredAndOptionalArgumentsMayBeNullOrMissing) {
  start();
  // get_settings must ignore keys it does not read, even one named like another command's argument
  // and holding a wrong type.
  const auto settings = json_of(call("get_settings", Json{{"unrelated", 1}, {"enabled", "x"}}));
  ASSERT_TRUE(settings);
  // Fifteen members. The default background is the tagged blur object, the shape set_background's
  // reader demands instead of a bare "blur".
  EXPECT_EQ(settings->size(), 15u);
  EXPECT_EQ((*settings)["background"], (Json{{"blur", {{"radius_px", 24}}}}));

  // deviceId may be set, null or absent, and even an array payload counts as absent; every form
  // starts the preview and answers null.
  for (const Json& payload : {Json{{"deviceId", "x"}}, Json{{"deviceId", nullptr}}, Json::object(), Json::array()}) {
    EXPECT_EQ(json_of(call("start_preview", payload)), Json(nullptr)) << payload.dump();
  }
  EXPECT_EQ(json_of(call("stop_preview")), Json(nullptr));
  // Stopping an already stopped preview still answers null.
  EXPECT_EQ(json_of(call("stop_preview")), Json(nullptr));
}

TEST_F(Commands, UpdateCommandsAnswerTheStoredStateInTheirMembersOrder) {
  start();
  EXPECT_EQ(reply_text(call("get_pending_update")), "null");
  const std::string status = reply_text(call("get_update_status"));
  // rfind at position 0 checks that the text starts with currentVersion, so member order is
  // tested, not just presence.
  EXPECT_EQ(status.rfind(R"({"currentVersion":")", 0), 0u) << status;
  // The start-up check may already have recorded its failure.
  EXPECT_NE(status.find(R"(,"available":null,"error":)"), std::string::npos) << status;
  // This build has no update address: the check answers with its failure in "error".
  const std::string checked = reply_text(call("check_for_updates"));
  EXPECT_NE(checked.find(R"("error":")"), std::string::npos) << checked;
  // install_update answers with an error rather than a JSON member when no update address is set.
  EXPECT_EQ(error_text(call("install_update")), "In diesem Build ist keine Update-Adresse eingestellt");
}

}  // namespace
}  // namespace quorrel
