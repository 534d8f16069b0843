/*
 * Drives the settings commands through the command fixture and checks each one against the
 * settings file on disk and the shared in-memory record. Most tests call start() first, then issue
 * commands with call() and compare the file with write_app_state_pretty of a record built
 * alongside, which shows that each setter rewrites the whole record. Other tests prepare the data
 * folder or settings file before start(). They cover hand-written files, paths that cannot be
 * written and values at the size limits, and check that a refused command leaves both file and
 * record untouched.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "quorrel/app/commands/background_image_path.hpp"
#include "quorrel/settings/settings_file.hpp"

namespace quorrel {
namespace {

using framework::Json;
using testing::CommandsApp;
using testing::error_text;
using testing::json_of;
using testing::reply_text;
using testing::read_file;
using testing::write_file;

using SettingsCommands = CommandsApp;

// One command of the sequence below: its name, its arguments, and the edit the same command should
// make to the expected record.
struct Step {
  const char* command;
  Json payload;
  std::function<void(AppState&)> change;
};

// Renders a record the way the settings file is expected to look, as text to compare with
// read_file.
std::string pretty(const AppState& state) {
  const auto bytes = write_app_state_pretty(state);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(SettingsCommands, EverySetterStoresItsFieldAndWritesTheWholeRecordAtOnce) {
  start();
  // Starts from whatever the app loaded, so the expected record differs from the file only by the
  // steps applied below.
  AppState expected = handle->state<SharedSettings>().clone();
  const CameraFormatChoice hd{1280, 720, 30.0f};
  const CameraFormatChoice small{640, 480, 15.5f};
  // Steps whose edit does nothing check that repeating a value, or clearing an already unset
  // camera, leaves the file equal to the expected record. The format is accepted both as an object
  // and as an array.
  const std::vector<Step> steps = {
      {"set_camera", Json{{"cameraId", "cam-A"}}, [](AppState& s) { s.cameraId = "cam-A"; }},
      {"set_camera_format", Json{{"format", {{"width", 1280}, {"height", 720}, {"fps", 30}}}},
       [&](AppState& s) { s.cameraFormat = hd; }},
      // The same camera keeps its format; another one, even by letter case only, clears it.
      {"set_camera", Json{{"cameraId", "cam-A"}}, [](AppState&) {}},
      {"set_camera", Json{{"cameraId", "CAM-A"}}, [](AppState& s) { s.cameraId = "CAM-A"; s.cameraFormat.reset(); }},
      {"set_camera_format", Json{{"format", Json::array({640, 480, 15.5})}}, [&](AppState& s) { s.cameraFormat = small; }},
      {"set_camera", Json::object(), [](AppState& s) { s.cameraId.reset(); s.cameraFormat.reset(); }},
      {"set_camera_format", Json{{"format", {{"width", 1280}, {"height", 720}, {"fps", 30}}}},
       [&](AppState& s) { s.cameraFormat = hd; }},
      {"set_camera", Json{{"cameraId", nullptr}}, [](AppState&) {}},
      {"set_camera_format", Json{{"format", nullptr}}, [](AppState& s) { s.cameraFormat.reset(); }},
      {"set_engine", Json{{"engine", "unified"}}, [](AppState& s) { s.engine = EngineChoice::Unified; }},
      {"set_subject", Json{{"subject", "personAndObjects"}}, [](AppState& s) { s.subject = SubjectMode::PersonAndObjects; }},
      {"set_max_distance", Json{{"maxDistance", "far"}}, [](AppState& s) { s.maxDistance = MaxDistance::Far; }},
      {"set_orientation", Json{{"rotation", "deg270"}, {"mirror", true}},
       [](AppState& s) { s.orientation = Orientation{Rotation::Deg270, true}; }},
      {"set_background", Json{{"background", {{"color", {{"r", 1}, {"g", 2}, {"b", 255}}}}}},
       [](AppState& s) { s.background.value = BackgroundChoice::Color{1, 2, 255}; }},
      {"set_show_mask", Json{{"enabled", true}}, [](AppState& s) { s.showMask = true; }},
      {"set_other_people", Json{{"enabled", true}}, [](AppState& s) { s.otherPeople = true; }},
      {"set_collect_training", Json{{"enabled", true}}, [](AppState& s) { s.collectTraining = true; }},
      {"set_autostart", Json{{"enabled", false}}, [](AppState& s) { s.autostart = false; }},
      {"set_autostart", Json{{"enabled", false}}, [](AppState&) {}},
  };
  // For every step the reply must be a JSON null, and after the step's edit the file must equal
  // the pretty record byte for byte. A setter that touched another field or skipped the write
  // fails here.
  for (const Step& step : steps) {
    EXPECT_EQ(json_of(call(step.command, step.payload)), Json(nullptr)) << step.command;
    step.change(expected);
    EXPECT_EQ(read_file(settings_file()), pretty(expected)) << step.command << " " << step.payload.dump();
  }
  // get_settings answers the compact serialization of the same record, so its member order follows
  // the record's.
  EXPECT_EQ(reply_text(call("get_settings")), serialize_app_state(expected)) << "members in the record's order";
  // Autostart was only ever set to false, so no autostart entry may exist.
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

TEST_F(SettingsCommands, AFrameRateOutsideTheFloatRangeIsRefusedAndNothingIsWritten) {
  start();
  const Json hd{{"format", {{"width", 1280}, {"height", 720}, {"fps", 30}}}};
  // A valid format is stored first, giving the file and record a known state to compare against
  // after the refusals.
  ASSERT_EQ(json_of(call("set_camera_format", hd)), Json(nullptr));
  const std::string before = read_file(settings_file());
  const std::string refused = "invalid args `format` for command `set_camera_format`: invalid value: floating point ";
  // Each value is beyond what a float holds, or is not finite. The expected text shows the value
  // as the argument parser prints it.
  const struct {
    Json fps;
    std::string reason;
  } rates[] = {
      {1e39, refused + "`1000000000000000000000000000000000000000.0`, expected a finite f32"},
      {-1e39, refused + "`-1000000000000000000000000000000000000000.0`, expected a finite f32"},
      {std::numeric_limits<double>::infinity(), refused + "`inf`, expected a finite f32"},
      {std::numeric_limits<double>::quiet_NaN(), refused + "`NaN`, expected a finite f32"},
  };
  // Each rate is tried in both the object and the array form of the format.
  for (const auto& rate : rates) {
    EXPECT_EQ(error_text(call("set_camera_format", Json{{"format", {{"width", 1}, {"height", 1}, {"fps", rate.fps}}}})),
              rate.reason);
    EXPECT_EQ(error_text(call("set_camera_format", Json{{"format", Json::array({1, 1, rate.fps})}})), rate.reason);
  }
  EXPECT_EQ(read_file(settings_file()), before);
  // Neither the file nor the in-memory format may change on any refusal.
  EXPECT_EQ(handle->state<SharedSettings>().clone().cameraFormat, (CameraFormatChoice{1280, 720, 30.0f}));

  // The largest float is a rate like any other.
  EXPECT_EQ(json_of(call("set_camera_format", Json{{"format", Json::array({1, 1, 3.4028235e38})}})), Json(nullptr));
  EXPECT_EQ(handle->state<SharedSettings>().clone().cameraFormat, (CameraFormatChoice{1, 1, 3.4028235e38f}));
}

// The file is written before start(), so the loaded record holds fields no setter changes.
// get_settings must still answer all fifteen members.
TEST_F(SettingsCommands, GetSettingsAnswersAllFifteenFieldsAlsoThoseNoCommandChanges) {
  std::filesystem::create_directories(data_dir());
  write_file(settings_file(), R"({"matteHdFailed":"0.14.1","shareTraining":true,"shareConsent":2,)"
                              R"("installId":"0123456789abcdef0123456789abcdef","cameraFormat":[1920,1080,29.97]})");
  start();
  const auto settings = json_of(call("get_settings"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->size(), 15u);
  EXPECT_EQ((*settings)["matteHdFailed"], "0.14.1");
  EXPECT_EQ((*settings)["shareConsent"], 2);
  EXPECT_EQ((*settings)["installId"], "0123456789abcdef0123456789abcdef");
  // The array form of cameraFormat in the file is read, and it is answered in the object form.
  EXPECT_EQ((*settings)["cameraFormat"].dump(), R"({"fps":29.97,"height":1080,"width":1920})");
}

TEST_F(SettingsCommands, AnAutostartEntryThatCannotBeWrittenKeepsTheStoredChoice) {
  // A plain file stands where the autostart folder belongs, so creating the entry fails.
  write_file(home.path() / "config" / "autostart", "a file where the folder belongs");
  start();
  // With no settings file, the record that start() loads has autostart on.
  ASSERT_TRUE(handle->state<SharedSettings>().clone().autostart);

  const std::string text = error_text(call("set_autostart", Json{{"enabled", true}}));
  // Only the word is checked, because the rest of the text comes from the entry manager.
  EXPECT_NE(text.find("autostart"), std::string::npos) << "the entry manager's own text: " << text;
  EXPECT_TRUE(handle->state<SharedSettings>().clone().autostart);
  // The refused change writes no settings file at all.
  EXPECT_FALSE(std::filesystem::exists(settings_file()));

  // Removing an entry that is not there succeeds.
  std::filesystem::remove(home.path() / "config" / "autostart");
  EXPECT_EQ(json_of(call("set_autostart", Json{{"enabled", false}})), Json(nullptr));
  EXPECT_FALSE(handle->state<SharedSettings>().clone().autostart);
}

TEST_F(SettingsCommands, APictureBackgroundMayOnlyNameTheStoredPicture) {
  start();
  // The path is only computed: no picture exists there yet.
  const auto stored = background_image_path(*handle);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_FALSE(std::filesystem::exists(*stored));

  const std::string refused = "Hintergrundbild nicht erlaubt: nur das gespeicherte Bild kann gewählt werden";
  // A system file, a network share path, another file beside the stored one, a bare name and an
  // empty string are all refused with the same text.
  for (const std::string& path : {std::string("/etc/passwd"), std::string("\\\\host\\share\\bild.png"),
                                  (stored->parent_path() / "other.png").string(), std::string("background.png"),
                                  std::string()}) {
    EXPECT_EQ(error_text(call("set_background", Json{{"background", {{"image", {{"path", path}}}}}})), refused) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(settings_file())) << "nothing stored";

  // The stored picture's path is taken even before a picture was saved there.
  const Json own{{"background", {{"image", {{"path", stored->string()}}}}}};
  EXPECT_EQ(json_of(call("set_background", own)), Json(nullptr));
  // A default record with only the background set, because the refusals above stored nothing.
  AppState expected;
  expected.background.value = BackgroundChoice::Image{stored->string()};
  EXPECT_EQ(read_file(settings_file()), pretty(expected));
}

TEST_F(SettingsCommands, AValueThatWouldMakeTheFileUnreadableIsRefusedAndNotKept) {
  start();
  ASSERT_EQ(json_of(call("set_camera", Json{{"cameraId", "cam-A"}})), Json(nullptr));
  // The record and file after a valid change, compared after each refusal below.
  const AppState before = handle->state<SharedSettings>().clone();
  const std::string file = read_file(settings_file());

  // One byte over the text limit, and a value far past it. Both are refused before the record or
  // the file changes.
  for (const std::size_t length : {kMaxSettingsTextBytes + 1, std::size_t{1'100'000}}) {
    EXPECT_EQ(error_text(call("set_camera", Json{{"cameraId", std::string(length, 'x')}})),
              "Einstellungen konnten nicht gespeichert werden: Wert zu lang");
    EXPECT_EQ(handle->state<SharedSettings>().clone(), before);
    EXPECT_EQ(read_file(settings_file()), file);
  }
  // A value of exactly kMaxSettingsTextBytes is still accepted.
  EXPECT_EQ(json_of(call("set_camera", Json{{"cameraId", std::string(kMaxSettingsTextBytes, 'x')}})), Json(nullptr));
}

TEST_F(SettingsCommands, AHandWrittenFileJustUnderTheLimitCanBeChangedAgain) {
  // Compact, so that the pretty layout of everything in it would not fit the file limit.
  const std::string head = R"({"showMask":true,"cameraId":")";
  const std::string tail = R"(","autostart":false})";
  // The text is kMaxSettingsBytes - 1 bytes long, because the filler length subtracts head, tail
  // and one more. The head is 29 bytes and the tail 20, so with a limit of 1000 the filler would
  // be 950 bytes.
  const std::string text = head + std::string(kMaxSettingsBytes - 1 - head.size() - tail.size(), 'c') + tail;
  std::filesystem::create_directories(data_dir());
  write_file(settings_file(), text);
  start();

  // The change must be accepted even though the pretty layout of the loaded fields would exceed
  // the limit.
  EXPECT_EQ(json_of(call("set_engine", Json{{"engine", "unified"}})), Json(nullptr));
  // Reads the file back through the settings reader, as the next start would.
  const AppState stored = load_settings(FixedAppPaths(data_dir(), std::nullopt));
  EXPECT_EQ(stored.engine, EngineChoice::Unified);
  EXPECT_TRUE(stored.showMask);
  EXPECT_FALSE(stored.autostart);
  EXPECT_EQ(stored, handle->state<SharedSettings>().clone());
  // The original text is kept beside the settings file under the same name with a .bad suffix.
  EXPECT_EQ(read_file(settings_file().string() + ".bad"), text) << "what could not be kept stays beside it";
}

TEST_F(SettingsCommands, AFailedWriteIsSilentAndTheRecordKeepsTheChange) {
  std::filesystem::create_directories(data_dir());
  // A folder at the settings file's path makes every write fail.
  std::filesystem::create_directories(settings_file());  // a folder where the file belongs
  start();
  // The command still answers null, and get_settings shows the change held in the record.
  EXPECT_EQ(json_of(call("set_engine", Json{{"engine", "unified"}})), Json(nullptr));
  EXPECT_EQ((*json_of(call("get_settings")))["engine"], "unified");
}

}  // namespace
}  // namespace quorrel
