// Switching sharing on and off, its status and the deletion on the training service,
// through the command table against a training service on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include "command_fixture.hpp"
#include "quorrel/app/online/share_consent.hpp"
#include "quorrel/settings/settings_file.hpp"
#include "quorrel/testing/https_server.hpp"

namespace quorrel::testing {
namespace {

// A 32-character id for records that must carry one.
constexpr std::string_view kInstallId = "00000000000000010000000000000002";

// A record whose settings file is exactly as large as the reader takes, filled by a long
// camera id (as a build without a limit per value let the page store it).
AppState record_filling_the_file(bool sharing) {
  // Starts from a default record and sets sharing, consent and id only when sharing is wanted.
  AppState state;
  state.shareTraining = sharing;
  state.shareConsent = sharing ? kShareConsentVersion : 0;
  if (sharing) state.installId = std::string(kInstallId);
  // The id is first set empty so the pretty size counts the cameraId member with its key and
  // quotes. If that size is N, the id gets kMaxSettingsBytes - N characters, and since 'c' needs
  // no escaping the pretty file is then exactly kMaxSettingsBytes long.
  state.cameraId = "";
  state.cameraId = std::string(kMaxSettingsBytes - write_app_state_pretty(state).size(), 'c');
  return state;
}

std::string pretty(const AppState& state) {
  const auto bytes = write_app_state_pretty(state);
  return std::string(bytes.begin(), bytes.end());
}

class ShareCommands : public CommandsApp {
 protected:
  // The DELETE handler records the install header under the mutex and answers with the chosen
  // status. The server starts before the sharer is made from its URL.
  void SetUp() override {
    CommandsApp::SetUp();
    server.routes().Delete(std::string(kTrainingPath), [this](const httplib::Request& request, httplib::Response& reply) {
      std::lock_guard lock(mutex);
      deleted_ids.push_back(request.get_header_value("X-Quorrel-Install"));
      reply.status = delete_status;
      // Redirect statuses carry a Location to another port, so a 302 case has a target. The tests
      // still expect it to be reported as a failure.
      if (delete_status / 100 == 3) reply.set_header("Location", "https://127.0.0.1:1/elsewhere");
    });
    server.start();
    // The sharer talks to the local server, trusts its CA file and runs on a ManualClock. The
    // commands act on this sharer, as its consent checks below show.
    sharer = std::make_shared<Sharer>(
        ShareService{server.url(std::string(kTrainingPath)), framework::curl_http_client(server.ca_file())},
        std::make_shared<ManualClock>());
  }

  // Writes raw text as the settings file before start() loads it.
  void write_settings(const std::string& json) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(settings_file()) << json;
  }
  // Reads the file as a new start would, which shows what was stored durably.
  AppState saved() const {
    FixedAppPaths paths(data_dir(), std::nullopt);
    return load_settings(paths);
  }
  std::string share_info() { return reply_text(call("get_share_info")); }
  // A copy taken under the mutex, because the server thread appends to the list.
  std::vector<std::string> deletions() {
    std::lock_guard lock(mutex);
    return deleted_ids;
  }

  HttpsServer server;
  std::mutex mutex;
  // The handler reads this under the mutex, and tests change it under the same lock.
  int delete_status = 200;
  std::vector<std::string> deleted_ids;
};

TEST_F(ShareCommands, SwitchingOnMakesOneInstallIdAndGivesConsentTwo) {
  start();
  EXPECT_EQ(share_info(), R"({"enabled":false,"sent":0,"full":false,"error":null})");
  ASSERT_TRUE(json_of(call("set_share_training", framework::Json{{"enabled", true}})));
  const auto first = saved();
  EXPECT_TRUE(first.shareTraining);
  EXPECT_EQ(first.shareConsent, 2u);
  ASSERT_TRUE(first.installId);
  EXPECT_EQ(first.installId->size(), 32u);
  // The id must be 32 lowercase hexadecimal digits.
  EXPECT_EQ(first.installId->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(share_info(), R"({"enabled":true,"sent":0,"full":false,"error":null})");

  ASSERT_TRUE(json_of(call("set_share_training", framework::Json{{"enabled", false}})));
  ASSERT_TRUE(json_of(call("set_share_training", framework::Json{{"enabled", true}})));
  // Switching off and on again reuses the first id.
  EXPECT_EQ(saved().installId, first.installId);
  // A string for enabled is refused by the argument parser; rfind at position 0 checks the prefix.
  EXPECT_EQ(error_text(call("set_share_training", framework::Json{{"enabled", "yes"}})).rfind("invalid args `enabled`", 0), 0u);
}

TEST_F(ShareCommands, AConsentOtherThanTwoIsNoConsentAndSwitchingOnKeepsTheId) {
  // Consent 1 with sharing on in the file still makes the status report sharing off.
  write_settings(R"({"shareTraining": true, "shareConsent": 1, "installId": "00000000000000010000000000000002"})");
  start();
  EXPECT_EQ(share_info(), R"({"enabled":false,"sent":0,"full":false,"error":null})");
  ASSERT_TRUE(json_of(call("set_share_training", framework::Json{{"enabled", true}})));
  EXPECT_EQ(saved().shareConsent, 2u);
  EXPECT_EQ(saved().installId, "00000000000000010000000000000002");
}

TEST_F(ShareCommands, DeletingWithdrawsFirstAndOnlyA2xxAnswerIsASuccess) {
  struct Case {
    int status;
    bool success;
  };
  // A redirect, a not-found, a server error and a no-content answer; only the last counts as a
  // success.
  for (const Case c : {Case{302, false}, Case{404, false}, Case{500, false}, Case{204, true}}) {
    SCOPED_TRACE(c.status);
    {
      std::lock_guard lock(mutex);
      delete_status = c.status;
    }
    // The app is started once and reused for the later cases.
    if (!handle) start();
    ASSERT_TRUE(json_of(call("set_share_training", framework::Json{{"enabled", true}})));
    const auto reply = call("delete_shared_training");
    if (c.success) {
      EXPECT_TRUE(json_of(reply));
    } else {
      EXPECT_EQ(error_text(reply), "Löschen fehlgeschlagen: Server antwortete mit HTTP-Status " + std::to_string(c.status));
    }
    // Whatever the answer, the stored record has sharing off and consent 0, and the server saw the
    // id that was kept.
    const auto state = saved();
    EXPECT_FALSE(state.shareTraining);
    EXPECT_EQ(state.shareConsent, 0u);
    EXPECT_TRUE(state.installId) << "the id stays so that a later deletion reaches the pictures";
    EXPECT_EQ(deletions().back(), *state.installId);
  }
  // One deletion request per case.
  EXPECT_EQ(deletions().size(), 4u);
}

TEST_F(ShareCommands, DeletingWithoutAnIdSendsNothingAndResetsTheStatus) {
  start();
  // With no id, the deletion succeeds without sending a request.
  EXPECT_TRUE(json_of(call("delete_shared_training")));
  EXPECT_TRUE(deletions().empty());
  EXPECT_EQ(share_info(), R"({"enabled":false,"sent":0,"full":false,"error":null})");
}

TEST_F(ShareCommands, ASettingsFileThatCannotBeWrittenDoesNotBlockTheDeletion) {
  // A folder where the settings file belongs: every save fails.
  std::filesystem::create_directories(settings_file() / "blocker");
  start();
  EXPECT_TRUE(json_of(call("set_share_training", framework::Json{{"enabled", true}})));
  EXPECT_EQ(error_text(call("set_share_training", framework::Json{{"enabled", false}})),
            "Einstellungen konnten nicht gespeichert werden");
  EXPECT_TRUE(json_of(call("set_share_training", framework::Json{{"enabled", true}})));

  // The deletion goes out with the id held in memory, and the answer reports that only the save
  // failed.
  EXPECT_EQ(error_text(call("delete_shared_training")),
            "Bilder gelöscht, aber die Einstellung konnte nicht gespeichert werden");
  ASSERT_EQ(deletions().size(), 1u);
  EXPECT_EQ(deletions().front().size(), 32u) << "the id held in memory";
  EXPECT_EQ(share_info(), R"({"enabled":false,"sent":0,"full":false,"error":null})")
      << "withdrawn for this run although it could not be saved";
  EXPECT_TRUE(sharer->consent_withdrawn());

  {
    std::lock_guard lock(mutex);
    delete_status = 404;
  }
  // When the server refuses, the deletion failure is reported instead of the save failure.
  EXPECT_EQ(error_text(call("delete_shared_training")), "Löschen fehlgeschlagen: Server antwortete mit HTTP-Status 404")
      << "a failed deletion is reported as such, whatever the save did";
  EXPECT_EQ(deletions().size(), 2u);
}

TEST_F(ShareCommands, SwitchingOffHoldsWhenTheRecordFillsTheFile) {
  // The file is exactly as large as the reader takes, with sharing on and consent given.
  write_settings(pretty(record_filling_the_file(true)));
  start();
  ASSERT_EQ(share_info(), R"({"enabled":true,"sent":0,"full":false,"error":null})");
  // Switching off is still stored: sharing off and consent 0, with the id kept.
  EXPECT_EQ(json_of(call("set_share_training", framework::Json{{"enabled", false}})), framework::Json(nullptr));
  EXPECT_EQ(share_info(), R"({"enabled":false,"sent":0,"full":false,"error":null})");
  const AppState stored = saved();
  EXPECT_FALSE(stored.shareTraining);
  EXPECT_EQ(stored.shareConsent, 0u);
  EXPECT_EQ(stored.installId, kInstallId);
}

TEST_F(ShareCommands, DeletingWithdrawsDurablyWhenTheRecordFillsTheFile) {
  write_settings(pretty(record_filling_the_file(true)));
  start();
  EXPECT_EQ(json_of(call("delete_shared_training")), framework::Json(nullptr));
  // Exactly one deletion, carrying the id read from the file.
  EXPECT_EQ(deletions(), std::vector<std::string>{std::string(kInstallId)});
  EXPECT_EQ(share_info(), R"({"enabled":false,"sent":0,"full":false,"error":null})");
  EXPECT_FALSE(saved().shareTraining) << "the consent must not come back at the next start";
  EXPECT_EQ(saved().shareConsent, 0u);
}

TEST_F(ShareCommands, SwitchingOnThatIsNotStoredIsAnErrorAndSendsNothing) {
  start();
  ASSERT_TRUE(json_of(call("set_share_training", framework::Json{{"enabled", false}})));
  const std::string file = read_file(settings_file());
  {
    // A record no change can be saved from, which neither the reader nor the setters let in.
    auto& shared = handle->state<SharedSettings>();
    // Puts the oversized record straight into the shared state under its mutex, past both the
    // reader and the setters.
    std::lock_guard lock(shared.mutex);
    shared.state = record_filling_the_file(false);
  }
  // The save is refused as too long, so no consent is given: the sharer stays withdrawn and the
  // file is unchanged.
  EXPECT_EQ(error_text(call("set_share_training", framework::Json{{"enabled", true}})),
            "Einstellungen konnten nicht gespeichert werden: Wert zu lang");
  EXPECT_EQ(share_info(), R"({"enabled":false,"sent":0,"full":false,"error":null})");
  EXPECT_TRUE(sharer->consent_withdrawn()) << "nothing may be sent without a stored consent";
  EXPECT_EQ(read_file(settings_file()), file);
}

}  // namespace
}  // namespace quorrel::testing
