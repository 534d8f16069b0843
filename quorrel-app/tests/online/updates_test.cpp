/*
 * Tests the update check, announcement and installation against a local HTTPS server that serves a
 * manifest and a package. SetUp registers two routes whose answers come from mutex-guarded fields,
 * so a test can change what is served with offer() and status_code() while the app's loop thread
 * runs. start() builds the app on the headless backend with the updater plugin, the shared
 * HeldInstaller and UpdateState, runs it on its own thread and subscribes the page to the
 * announcement event. update_events() reads what was emitted, and TearDown stops the loop and
 * joins it.
 */
#include "quorrel/app/online/updates.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/framework/headless.hpp"
#include "quorrel/framework/plugins.hpp"
#include "quorrel/framework/updater/updater.hpp"
#include "quorrel/testing/https_server.hpp"
#include "quorrel/testing/minisign_signer.hpp"

// Read by the restart test, which copies the environment for the spawned program without HOME and
// the XDG_ variables.
extern char** environ;

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using framework::HeadlessBackend;

// Installs by recording; an installation can be held until the test lets it go.
class HeldInstaller final : public framework::PackageInstaller {
 public:
  // The single target is the same key that offer() writes under "platforms" in the manifest.
  std::vector<std::string> targets() const override { return {"linux-x86_64"}; }
  // Fulfils entered first, so a waiting test knows an installation is under way. If hold is set,
  // it then blocks until release is fulfilled, and only afterwards reads and records the package
  // bytes. A promise can be fulfilled only once, so the tests replace entered before each attempt
  // that may reach here.
  Result<void> install(framework::PackageFile& package, const framework::UpdateRelease&) override {
    entered.set_value();
    if (hold) release.get_future().wait();
    std::ifstream in(package.path(), std::ios::binary);
    installed.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
    return {};
  }
  // False by default, so installations run straight through.
  bool hold = false;
  std::promise<void> entered, release;
  // The package contents of each finished installation, in order.
  std::vector<std::string> installed;
};

// The updater and the update state on the headless backend, against an HTTPS server on
// 127.0.0.1 that serves the manifest and the package.
class Updates : public ::testing::Test {
 protected:
  // manifest_requests is counted before the lock and before the status is applied, so requests
  // answered with an error status are counted too.
  void SetUp() override {
    server.routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++manifest_requests;
      std::lock_guard lock(mutex);
      res.status = status;
      res.set_content(manifest, "application/json");
    });
    // Serves whatever the package field holds at request time; offer() signs the same field unless
    // it is given other bytes.
    server.routes().Get("/package", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(package, "application/octet-stream");
    });
    // Started here, because offer() and start() both need server.url() and server.ca_file().
    server.start();
  }

  // With with_updater false, the endpoints and key stay as generate_context produced them.
  void start(bool with_updater = true) {
    auto backend = std::make_unique<HeadlessBackend>();
    control = backend->control();
    BuildSettings settings = build_settings();
    // The identifier carries the process id, so parallel test processes keep their per-identifier
    // data apart.
    settings.identifier = "org.example.quorrel-updates-" + std::to_string(::getpid());
    auto config = generate_context(settings);
    ASSERT_TRUE(config) << config.error();
    if (with_updater) {
      // Points the updater at this server's manifest and trusts the signer's key, so manifests
      // built by offer() verify.
      config->updater.endpoints = {server.url("/latest.json")};
      config->updater.pubkey = signer.public_key_setting();
    }
    framework::Builder builder;
    builder.backend(std::move(backend))
        .plugin(framework::updater_plugin(framework::curl_http_client(server.ca_file()), installer));
    builder.manage<UpdateState>();
    auto built = builder.build(std::move(*config));
    ASSERT_TRUE(built) << built.error();
    // The handle is taken before the loop starts; run_return blocks until exit, hence the separate
    // thread.
    app.emplace(std::move(*built));
    handle.emplace(app->handle());
    loop = std::thread([this] { (void)app->run_return(); });
    ASSERT_TRUE(control->wait_ready());
    // The page listens for announcements, as the settings page does.
    const auto listening = control->invoke("main", "plugin:event|listen",
                                           framework::Json{{"event", std::string(kUpdateAvailableEvent)},
                                                           {"target", "Any"},
                                                           {"handler", 1}})
                               .get();
    // The subscription must be granted to the page; update_events() later counts what is sent for
    // this event.
    ASSERT_FALSE(std::holds_alternative<framework::InvokeError>(listening));
  }

  // The loop is joinable only if start() got that far. exit(0) makes run_return return, so the
  // join cannot hang.
  void TearDown() override {
    if (loop.joinable()) {
      handle->exit(0);
      loop.join();
    }
  }

  // Signs signed_bytes when given, else the served package. Passing other bytes therefore yields a
  // signature that does not match what /package delivers. An empty signed_bytes means "use the
  // package".
  void offer(const std::string& version, const char* notes = nullptr, const std::string& signed_bytes = "") {
    std::lock_guard lock(mutex);
    const std::string bytes = signed_bytes.empty() ? package : signed_bytes;
    nlohmann::json m = {{"version", version},
                        {"platforms",
                         {{"linux-x86_64",
                           {{"url", server.url("/package")},
                            {"signature", signer.sign(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                                bytes.size()))}}}}}};
    // Without notes the key is left out, and the status then reports notes as null.
    if (notes) m["notes"] = notes;
    manifest = m.dump();
  }

  // Later manifest requests get this status with the same body; the test resets it to 200
  // afterwards.
  void status_code(int code) {
    std::lock_guard lock(mutex);
    status = code;
  }

  // Returns copies of the sent events whose name is the announcement event, in the order they were
  // sent.
  std::vector<framework::SentEvent> update_events() {
    control->run_on_loop([] {});  // events go out on the loop thread
    std::vector<framework::SentEvent> found;
    for (auto& e : control->sent_events())
      if (e.event == kUpdateAvailableEvent) found.push_back(e);
    return found;
  }

  testing::HttpsServer server;
  testing::MinisignSigner signer;
  std::shared_ptr<HeldInstaller> installer = std::make_shared<HeldInstaller>();
  std::mutex mutex;
  std::string manifest = R"({"version":"0.0.1","url":"https://127.0.0.1/x","signature":"x"})";
  std::string package = "the new program";
  int status = 200;
  // Atomic because the route handler runs on the server's thread while the test reads it.
  std::atomic<int> manifest_requests{0};

  std::shared_ptr<HeadlessBackend::Control> control;
  std::optional<framework::App> app;
  std::optional<framework::AppHandle> handle;
  std::thread loop;
};

// Even without an endpoint the check answers with the current version and stores the reason as its
// error; serialization shows available as null.
TEST_F(Updates, WithoutAnUpdaterTheCheckStoresWhyAndStillAnswers) {
  start(/*with_updater=*/false);
  const UpdateStatus status = check_for_updates(*handle);
  EXPECT_EQ(status.currentVersion, "0.14.22");
  EXPECT_EQ(status.available, std::nullopt);
  EXPECT_EQ(status.error, "In diesem Build ist keine Update-Adresse eingestellt");
  EXPECT_EQ(serialize_update_status(status),
            R"({"currentVersion":"0.14.22","available":null,"error":"In diesem Build ist keine Update-Adresse eingestellt"})");
}

TEST_F(Updates, AVersionIsAnnouncedOnceAndStaysStored) {
  start();
  offer("0.15.0");
  UpdateStatus status = check_for_updates(*handle);
  // Notes are nullopt because offer() was given none.
  ASSERT_EQ(status.available, (UpdateInfo{"0.15.0", std::nullopt}));
  EXPECT_EQ(status.error, std::nullopt);
  // The first find of 0.15.0 emits exactly one announcement.
  ASSERT_EQ(update_events().size(), 1u);
  EXPECT_EQ(update_events()[0].payload.dump(), R"({"version":"0.15.0","notes":null})");

  offer("0.15.0", "Bessere Kanten");  // found again: the notes are refreshed, nothing announced
  status = check_for_updates(*handle);
  EXPECT_EQ(status.available->notes, "Bessere Kanten");
  EXPECT_EQ(update_events().size(), 1u);

  offer("0.14.22");  // no update: the announcement stays
  status = check_for_updates(*handle);
  EXPECT_EQ(status.available->version, "0.15.0");
  EXPECT_EQ(status.error, std::nullopt);

  status_code(500);  // a failed check: both the announcement and the error
  status = check_for_updates(*handle);
  EXPECT_EQ(status.available->version, "0.15.0");
  ASSERT_TRUE(status.error);
  EXPECT_NE(status.error->find("500"), std::string::npos);
  // Restored so the next check can succeed.
  status_code(200);

  offer("0.16.0");
  check_for_updates(*handle);
  EXPECT_EQ(update_events().size(), 2u);
  // A newer version is announced again, so there are two events, and UpdateState now holds 0.16.0
  // as pending.
  EXPECT_EQ(pending_update(handle->state<UpdateState>())->version, "0.16.0");
  EXPECT_EQ(serialize_update_info(pending_update(handle->state<UpdateState>())),
            R"({"version":"0.16.0","notes":null})");
}

// Covers an offer that is no longer newer, a refused signature, and a second request during a held
// installation.
TEST_F(Updates, InstallationIsVerifiedSingleAndRetryable) {
  start();
  int restarts = 0;
  auto restart = [&] { ++restarts; };

  // The offered version equals the current 0.14.22, so there is nothing to install.
  offer("0.14.22");
  auto none = install_update(*handle, restart);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Kein Update mehr verfügbar");

  offer("0.15.0", nullptr, "other bytes than served");  // signature of other bytes
  // Fresh promise, since an earlier attempt may have fulfilled it.
  installer->entered = {};
  auto refused = install_update(*handle, restart);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
  // The refusal happens before anything is recorded or restarted.
  EXPECT_TRUE(installer->installed.empty());
  EXPECT_EQ(restarts, 0);

  offer("0.15.0");
  installer->hold = true;
  installer->entered = {};
  // The first installation runs on another thread and blocks inside install() because hold is set.
  auto running = std::async(std::launch::async, [&] { return install_update(*handle, restart); });
  // Waiting here guarantees that the second request below overlaps the held installation.
  installer->entered.get_future().wait();
  EXPECT_TRUE(install_update(*handle, restart)) << "a second request succeeds at once";
  installer->release.set_value();
  EXPECT_TRUE(running.get());
  // Only one installation ran and only one restart happened, although two requests succeeded.
  EXPECT_EQ(installer->installed, (std::vector<std::string>{"the new program"}));
  EXPECT_EQ(restarts, 1);
}

// The whole chain of "Update installieren" on Linux, nothing substituted: a copy of a program
// that installs the offered update with the real installer, which renames the package over
// the running program file, and restarts with the framework's own restart. The package is a
// small program that writes down how it was started.
TEST_F(Updates, AnInstalledUpdateIsStartedFromTheProgramsPathWithTheSameArguments) {
  // A per-process folder; leftovers of an earlier run are removed first.
  const fs::path folder = fs::temp_directory_path() / ("quorrel-update-restart-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "home");
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);  // the installer's rule
  const fs::path program = folder / "quorrel";
  // The program copy is what the installer replaces and what the restart must launch again.
  fs::copy_file(QUORREL_UPDATE_RESTART_PROBE, program);
  const fs::path mark = folder / "started";
  package = "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
            mark.string() + ".part' && mv '" + mark.string() + ".part' '" + mark.string() + "'\n";
  // The package is a shell script that writes $0 and each argument on its own line to a .part
  // file, then renames it. The mark therefore appears only when complete, and the manifest signs
  // exactly these bytes.
  offer("0.15.0");

  // The program gets the endpoint, key and CA file as arguments. The restarted one must receive
  // this exact list, including the argument with a space.
  std::vector<std::string> args = {program.string(), server.url("/latest.json"), signer.public_key_setting(),
                                         server.ca_file(), "--minimized", "two words"};
  std::vector<std::string> env;  // the program's own home: it touches nothing of the user's
  // HOME and every XDG_ variable are dropped, and HOME is then set to the temporary home.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) env.emplace_back(entry);
  }
  env.push_back("HOME=" + (folder / "home").string());
  std::vector<char*> argv, envp;
  // argv and envp point into args and env, which must stay alive until posix_spawn returns; both
  // lists end with nullptr.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  // The first program must exit by itself with status 0 after it installs and restarts.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  // The restarted program runs on by itself; give it a while to write its mark.
  for (int i = 0; i < 200 && !fs::exists(mark); ++i) std::this_thread::sleep_for(50ms);
  // The wait above allows up to 200 × 50 ms = 10 s.
  ASSERT_TRUE(fs::exists(mark)) << "the new program was not started";
  std::ifstream in(mark);
  std::vector<std::string> started;
  for (std::string line; std::getline(in, line);) started.push_back(line);
  // The first line is $0, which must equal the program path, followed by the same arguments.
  EXPECT_EQ(started, args) << "started from the program's path with the same arguments";
  std::ifstream installed(program);
  // The program file now holds the package bytes, so the package was written over it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), package);
  fs::remove_all(folder);
}

// The predicate is asked after each check: with passes 0 and 1 it returns true, with 2 it returns
// false. That gives the first check plus two periodic ones.
TEST_F(Updates, TheTaskShowsTheWindowUnlessMinimizedAndChecksEveryHalfHour) {
  start();
  offer("0.14.22");
  ManualClock clock;
  int passes = 0;
  run_update_checks(*handle, clock, {"quorrel", "--minimized"}, [&] { return passes++ < 2; });
  EXPECT_EQ(manifest_requests.load(), 3) << "the first check and two periodic ones";
  // Two waits of half an hour on the manual clock give at least 3600 s from its zero instant.
  EXPECT_GE(clock.now() - Clock::Instant{}, 3600s);
  EXPECT_FALSE(control->window("main")->visible);

  passes = 0;
  // A predicate that is false at once allows only the first check; without --minimized the window
  // is then shown.
  run_update_checks(*handle, clock, {"quorrel"}, [&] { return false; });
  EXPECT_TRUE(control->window("main")->visible);
}

}  // namespace
}  // namespace quorrel
