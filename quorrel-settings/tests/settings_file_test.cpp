/*
 * Tests the loading and saving of the settings file in a fresh temporary folder whose data
 * subfolder starts out missing. The fixture's load_text writes raw text to data/settings.json and
 * loads it. The tests check four things. Missing, malformed, oversized, non-regular or too deeply
 * nested files give the defaults, fully or field by field. A file that does not read whole is
 * copied or moved to settings.json.bad. A save writes exactly the pretty form and refuses records
 * over the size limits. SharedSettings keeps its in-memory record in step with what was saved.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "quorrel/settings/settings_file.hpp"
#include "quorrel/testing/temp_dir.hpp"

namespace quorrel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Turns the writer's bytes into a string, so a test can compare a file's content with the exact
// text a save produces.
std::string pretty(const AppState& state) {
  const auto bytes = write_app_state_pretty(state);
  return std::string(bytes.begin(), bytes.end());
}

class SettingsFile : public ::testing::Test {
 protected:
  TempDir dir;
  // Only paths: nothing is created here, so every test begins without the data folder.
  FixedAppPaths paths{dir.path() / "data", dir.path() / "logs"};
  std::filesystem::path file = dir.path() / "data" / "settings.json";

  // Creates the folder and overwrites the file before each load, so every call sees only its own
  // text; the load itself may copy the text to settings.json.bad.
  AppState load_text(std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    write_file(file, text);
    return load_settings(paths);
  }
};

TEST_F(SettingsFile, NoFileGivesDefaultsAndTheFirstSaveCreatesFolderAndFile) {
  EXPECT_EQ(settings_path(paths).value(), file);
  EXPECT_EQ(load_settings(paths), AppState{});
  // Loading alone must not create the data folder; only the save below does.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));

  AppState changed;
  changed.cameraId = "cam";
  save_settings(paths, changed);
  EXPECT_EQ(read_file(file), pretty(changed));
  EXPECT_EQ(load_settings(paths), changed);
}

// `count` bytes 0x01, as JSON writes them: six bytes each.
std::string escaped_controls(std::size_t count) {
  std::string text;
  // Each escape is six bytes in the file text but decodes to one byte, so count bytes of the field
  // take 6 * count bytes on disk.
  for (std::size_t i = 0; i < count; ++i) text += "\\u0001";
  return text;
}

struct LoadCase {
  std::string text;
  // Starts from a default AppState and sets the fields the case should keep; an empty function
  // means all defaults.
  std::function<void(AppState&)> expect;  // applied to the defaults
};

TEST_F(SettingsFile, LoadingFallsBackFieldByField) {
  const auto defaults = [](AppState&) {};
  // The first ten texts give all defaults, even where a valid autostart is inside: a byte order
  // mark, an invalid byte, a cut-off object, trailing text or a top level that is not an object
  // discards everything.
  const LoadCase cases[] = {
      {"", defaults},
      {"\xEF\xBB\xBF{\"autostart\":false}", defaults},
      {"{\"autostart\":false,\"cameraId\":\"\xFF\"}", defaults},
      {"{\"autostart\":false,", defaults},
      {"{\"autostart\":false} x", defaults},
      {"[]", defaults},
      {"5", defaults},
      {"\"text\"", defaults},
      {"null", defaults},
      {"[1]", defaults},
      {R"([{"blur":{"radius_px":5}},false])",
       [](AppState& s) {
         // Unlike "[1]", this two-element array is accepted and sets both fields.
         s.background.value = BackgroundChoice::Blur{5};
         s.autostart = false;
       }},
      {R"({"background":{"blur":[30]}})", [](AppState& s) { s.background.value = BackgroundChoice::Blur{30}; }},
      {R"({"engine":"turbo","autostart":false,"showMask":true,"cameraId":"usb#1"})",
       [](AppState& s) {
         s.autostart = false;
         s.showMask = true;
         s.cameraId = "usb#1";
       }},
      {R"({"orientation":{"rotation":"deg90"},"subject":"personAndObjects","maxDistance":"near"})",
       [](AppState& s) {
         s.subject = SubjectMode::PersonAndObjects;
         s.maxDistance = MaxDistance::Near;
       }},
      {R"({"autostart":false,"autostart":false,"otherPeople":true})",
       [](AppState& s) {
         s.autostart = false;
         s.otherPeople = true;
       }},
      // The last of a repeated key counts, also when only the first one fits.
      {R"({"autostart":false,"autostart":1,"otherPeople":true})", [](AppState& s) { s.otherPeople = true; }},
      // The key-by-key merge reads values by the stricter rules of parsed values.
      {R"({"extra":1,"background":{"blur":[30]},"collectTraining":true,"shareConsent":2.0})",
       [](AppState& s) { s.collectTraining = true; }},
      {R"({"cameraFormat":{"width":640,"height":480,"fps":15},"installId":"ab","matteHdFailed":7})",
       [](AppState& s) {
         // The integer 15 is kept as 15.0f, while matteHdFailed, given as a number, falls back
         // alone.
         s.cameraFormat = CameraFormatChoice{640, 480, 15.0f};
         s.installId = "ab";
       }},
      // A text value longer than any the program stores fits no field; escapes count as the
      // bytes they stand for.
      {"{\"cameraId\":\"" + std::string(kMaxSettingsTextBytes + 1, 'c') + "\",\"showMask\":true,\"installId\":\"" +
           escaped_controls(kMaxSettingsTextBytes) + "\"}",
       [](AppState& s) {
         // The cameraId one byte over kMaxSettingsTextBytes is dropped, while the installId of
         // exactly kMaxSettingsTextBytes decoded bytes is kept.
         s.showMask = true;
         s.installId = std::string(kMaxSettingsTextBytes, '\x01');
       }},
  };
  for (const LoadCase& c : cases) {
    AppState expected;
    c.expect(expected);
    // Streaming the text names the failing case in the test output.
    EXPECT_EQ(load_text(c.text), expected) << c.text;
  }
}

TEST_F(SettingsFile, AFolderInPlaceOfTheFileGivesDefaultsAndIsLeftAlone) {
  // A directory blocks the file's name, and save_settings must neither remove it nor leave
  // settings.json.tmp behind.
  std::filesystem::create_directories(file / "inner");
  EXPECT_EQ(load_settings(paths), AppState{});
  AppState changed;
  changed.showMask = true;
  save_settings(paths, changed);
  EXPECT_TRUE(std::filesystem::is_directory(file / "inner"));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST_F(SettingsFile, DeepNestingGivesTheDefaultsWithoutExhaustingStackOrMemory) {
  // 200000 levels each way; the load must give up without recursing that deep.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // A nested value under an unknown key still discards the whole file, including the valid
  // autostart before it.
  EXPECT_EQ(load_text("{\"autostart\":false,\"x\":" + deep + "}"), AppState{});
  EXPECT_EQ(load_text("{\"background\":" + deep + ",\"showMask\":true}"), AppState{});
  // Exactly 1 << 20 bytes, the largest size still read, all unclosed brackets.
  EXPECT_EQ(load_text(std::string(1 << 20, '[')), AppState{});
  AppState nested;
  nested.showMask = true;
  // 127 nested levels under an unknown key are still accepted: showMask is kept and only the
  // non-boolean autostart falls back.
  EXPECT_EQ(load_text("{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"showMask\":true,\"autostart\":1}"),
            nested);
}

TEST_F(SettingsFile, UnknownKeysDisappearAtTheNextSave) {
  // An unknown key is not kept in AppState, so the next save cannot write it back.
  AppState loaded = load_text(R"({"future":[1,2],"showMask":true})");
  EXPECT_TRUE(loaded.showMask);
  loaded.autostart = false;
  save_settings(paths, loaded);
  EXPECT_EQ(read_file(file), pretty(loaded));
  EXPECT_EQ(read_file(file).find("future"), std::string::npos);
}

TEST_F(SettingsFile, NoDataFolderMeansDefaultsAndNoSave) {
  // Without a data folder there is no settings path, so the load gives the defaults and the save
  // writes nothing.
  FixedAppPaths none{std::nullopt, std::nullopt};
  EXPECT_FALSE(settings_path(none));
  EXPECT_EQ(load_settings(none), AppState{});
  save_settings(none, AppState{});
}

TEST_F(SettingsFile, AFolderThatCannotBeWrittenLosesTheChangeSilently) {
  // A file where the data folder should be: nothing can be created below it.
  write_file(dir.path() / "blocked", "x");
  // The data folder would lie below a regular file, so neither the folder nor the file can be
  // created.
  FixedAppPaths blocked{dir.path() / "blocked" / "data", std::nullopt};
  SharedSettings shared(load_settings(blocked));
  shared.update(blocked, [](AppState& s) { s.showMask = true; });
  // The update changes the shared record even though the save fails.
  EXPECT_TRUE(shared.clone().showMask);
  EXPECT_EQ(load_settings(blocked), AppState{});
  EXPECT_EQ(read_file(dir.path() / "blocked"), "x");
}

TEST_F(SettingsFile, WhatStandsAtAnOldTemporaryNameDoesNotStopTheSave) {
  AppState first;
  first.installId = "0123456789abcdef0123456789abcdef";
  save_settings(paths, first);
  ASSERT_EQ(load_settings(paths), first);
  // Puts a directory with content at the temporary name before the second save.
  std::filesystem::create_directories(file.string() + ".tmp/inner");

  AppState second = first;
  second.autostart = false;
  save_settings(paths, second);
  EXPECT_EQ(load_settings(paths), second);
  EXPECT_TRUE(std::filesystem::is_directory(file.string() + ".tmp/inner"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  // Only settings.json and the blocking directory remain.
  EXPECT_EQ(entries, 2u) << "no temporary file left behind";
}

TEST_F(SettingsFile, OnlyASmallRegularFileIsRead) {
  std::filesystem::create_directories(file.parent_path());
#ifndef _WIN32
  // Links to endless devices and a pipe nobody writes to: defaults at once, no hang, no exhaustion.
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    std::filesystem::remove(file);
    std::filesystem::create_symlink(device, file);
    EXPECT_EQ(load_settings(paths), AppState{}) << device;
  }
  std::filesystem::remove(file);
  // A named pipe with no writer; the load must not wait on it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(load_settings(paths), AppState{});
  std::filesystem::remove(file);
#endif

  // Beyond 1 MiB the file is not read at all, although it would parse.
  const std::string padded = "{\"showMask\":true}";
  // Exactly 1 << 20 bytes still load; one byte more gives the defaults.
  EXPECT_TRUE(load_text(padded + std::string((1 << 20) - padded.size(), ' ')).showMask);
  EXPECT_EQ(load_text(padded + std::string((1 << 20) - padded.size() + 1, ' ')), AppState{});
}

TEST_F(SettingsFile, AFileThatDoesNotReadWholeIsKeptAsideBeforeTheNextSave) {
  const std::filesystem::path bad = file.string() + ".bad";
  // Ends mid-literal, so the text is not valid JSON.
  const std::string damaged = R"({"installId":"0123456789abcdef0123456789abcdef","showMask":tru)";
  SharedSettings shared(load_text(damaged));
  EXPECT_EQ(read_file(bad), damaged);
  shared.update(paths, [](AppState& s) { s.autostart = false; });
  // The update's save rewrites settings.json but leaves the kept copy as it was.
  EXPECT_EQ(read_file(bad), damaged);

  // A later unreadable file replaces the older copy; a good one leaves it alone.
  const std::string partly = "{\"showMask\":true,\"autostart\":7}";
  // autostart 7 is the wrong type, so the file counts as not whole, though showMask is still taken
  // from it.
  EXPECT_TRUE(load_text(partly).showMask);
  EXPECT_EQ(read_file(bad), partly);
  AppState good;
  good.showMask = true;
  save_settings(paths, good);
  EXPECT_EQ(load_settings(paths), good);
  EXPECT_EQ(read_file(bad), partly);

  std::filesystem::remove(bad);
  // A single invalid byte is copied to settings.json.bad as it stands.
  EXPECT_EQ(load_text("\xFF"), AppState{});
  EXPECT_EQ(read_file(bad), "\xFF");
}

// Every text value as long as allowed, in the byte that writes longest, beside the largest numbers.
AppState largest_record(const std::string& text) {
  AppState s;
  s.background.value = BackgroundChoice::Image{text};
  s.orientation = {Rotation::Deg270, true};
  s.cameraId = text;
  s.subject = SubjectMode::PersonAndObjects;
  s.maxDistance = MaxDistance::Near;
  s.cameraFormat = CameraFormatChoice{UINT32_MAX, UINT32_MAX, -1.1754942e-38f};
  s.matteHdFailed = text;
  s.shareConsent = UINT32_MAX;
  s.installId = text;
  return s;
}

TEST_F(SettingsFile, NoFileIsWrittenThatTheReaderWouldRefuse) {
  AppState blur = largest_record("");
  blur.background.value = BackgroundChoice::Blur{UINT32_MAX};
  // With empty texts, both the blur and the image background fit within kSettingsLayoutBytes.
  EXPECT_LE(pretty(blur).size(), kSettingsLayoutBytes);
  EXPECT_LE(pretty(largest_record("")).size(), kSettingsLayoutBytes);

  // Every text at the limit in control bytes, each of which is written as a six-byte escape.
  const AppState largest = largest_record(std::string(kMaxSettingsTextBytes, '\x01'));
  EXPECT_EQ(save_settings(paths, largest), SettingsSave::Saved);
  EXPECT_LE(std::filesystem::file_size(file), kMaxSettingsBytes);
  EXPECT_EQ(load_settings(paths), largest);
  // A full read back leaves no settings.json.bad.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".bad")) << "read back as a whole record";

  // One byte more in any text value is refused, and nothing is written.
  AppState kept;
  kept.showMask = true;
  save_settings(paths, kept);
  const std::string longer(kMaxSettingsTextBytes + 1, 'x');
  // One change for each of the four text fields, each one byte over kMaxSettingsTextBytes.
  const std::function<void(AppState&)> lengthen[] = {
      [&](AppState& s) { s.cameraId = longer; },
      [&](AppState& s) { s.matteHdFailed = longer; },
      [&](AppState& s) { s.installId = longer; },
      [&](AppState& s) { s.background.value = BackgroundChoice::Image{longer}; },
  };
  for (const auto& change : lengthen) {
    AppState too_long = kept;
    change(too_long);
    EXPECT_EQ(save_settings(paths, too_long), SettingsSave::TooLarge);
    // A refused save leaves the earlier file byte for byte.
    EXPECT_EQ(read_file(file), pretty(kept));
  }

  // Through the shared record the refused change is not kept in memory either.
  SharedSettings shared(load_settings(paths));
  // The autostart change in the same refused update is dropped as well.
  EXPECT_EQ(shared.update(paths, [&](AppState& s) { s.autostart = false; s.cameraId = longer; }),
            SettingsSave::TooLarge);
  EXPECT_EQ(shared.clone(), kept);
  EXPECT_EQ(read_file(file), pretty(kept));
  // After a refusal, a valid update saves normally.
  EXPECT_EQ(shared.update(paths, [](AppState& s) { s.autostart = false; }), SettingsSave::Saved);
  EXPECT_FALSE(load_settings(paths).autostart);
}

TEST_F(SettingsFile, AFileTooLargeToReadIsMovedAsideWhole) {
  const std::filesystem::path bad = file.string() + ".bad";
  std::filesystem::create_directories(file.parent_path());
  // An older copy exists, to show that it is replaced.
  write_file(bad, "an older copy");
  const std::string padded = "{\"installId\":\"0123456789abcdef0123456789abcdef\"}";
  const std::string oversized = padded + std::string(kMaxSettingsBytes + 1 - padded.size(), ' ');
  EXPECT_EQ(load_text(oversized), AppState{});
  EXPECT_EQ(read_file(bad), oversized);
  // The oversized file is moved, not copied: nothing is left at settings.json.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsFile, SharedUpdatesAreSavedUnderTheOneMutex) {
  SharedSettings shared(load_settings(paths));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // 4 threads times 25 updates must add up to 100 if no increment is lost.
        shared.update(paths, [](AppState& s) { s.shareConsent += 1; });
        (void)shared.clone();
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(shared.clone().shareConsent, 100u);
  // The last save matches the in-memory record.
  EXPECT_EQ(load_settings(paths), shared.clone());
}

}  // namespace
}  // namespace quorrel
