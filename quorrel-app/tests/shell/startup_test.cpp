/*
 * Tests the program's own start-up: the start line written first to the log, a worker pool of
 * three named workers, loading and defaulting the settings, the autostart entry, and the main
 * window. It also covers the window hiding on close while the program runs, the reaction to a
 * second start, and refusing framework commands the page is not granted. The fixture builds with
 * make_app_builder and launch_args on the headless backend, runs the loop on its own thread and
 * records run_return's exit code.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "quorrel/testing/temp_dir.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/settings/settings_file.hpp"
#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/app/shell/startup.hpp"
#include "quorrel/core/thread.hpp"
#include "quorrel/core/worker_pool.hpp"
#include "quorrel/framework/headless.hpp"
#include "../user_folders.hpp"

namespace fs = std::filesystem;

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using framework::HeadlessBackend;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The program's own builder and configuration on the headless backend, with every
// per-user folder in a temporary one. Each test runs in a process of its own (CTest), so
// the process-wide log and worker pool start fresh.
class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_temporary_user_folders(home.path());
    // The process id keeps the identifier apart from other test processes.
    settings_identifier.identifier = "org.example.quorrel-test-" + std::to_string(::getpid());
  }

  void start() {
    auto backend = std::make_unique<HeadlessBackend>();
    control = backend->control();
    auto config = generate_context(settings_identifier);
    ASSERT_TRUE(config) << config.error();
    auto built = make_app_builder(std::move(backend), launch_args).build(std::move(*config));
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    handle.emplace(app->handle());
    // Written by the loop thread when run_return ends; it is meaningful only after the join.
    loop = std::thread([this] { exit_code = app->run_return(); });
    ASSERT_TRUE(control->wait_ready());
  }

  void TearDown() override {
    if (loop.joinable()) {
      handle->exit(0);
      loop.join();
    }
  }

  fs::path data_dir() const { return home.path() / "data" / settings_identifier.identifier; }
  fs::path log_file() const { return home.path() / "state" / settings_identifier.identifier / "quorrel.log"; }
  fs::path autostart_entry() const { return home.path() / "config" / "autostart" / "Quorrel.desktop"; }

  TempDir home;
  BuildSettings settings_identifier;
  // As started with the desktop session, so the window stays hidden until a test shows it.
  std::vector<std::string> launch_args{"quorrel", "--minimized"};
  std::shared_ptr<HeadlessBackend::Control> control;
  std::optional<framework::App> app;
  std::optional<framework::AppHandle> handle;
  std::thread loop;
  int exit_code = -1;
};

// Waiting until four items have arrived keeps each participating thread busy, so four different
// threads each record a name. The multiset would show a name that appears twice.
std::multiset<std::string> worker_names_seen() {
  // Four tasks that wait for each other: every worker (and the caller) takes one.
  std::mutex mutex;
  std::multiset<std::string> names;
  std::atomic<int> arrived{0};
  pool::parallel_for(4, [&](std::size_t) {
    arrived.fetch_add(1);
    // The wait gives up after about 2000 × 1 ms, so a pool short of threads ends with fewer names
    // rather than hanging.
    for (int i = 0; i < 2000 && arrived.load() < 4; ++i) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mutex);
    names.insert(current_thread_name());
  });
  return names;
}

TEST_F(Started, SetupWritesTheStartLineFirstStartsThreeNamedWorkersAndLoadsTheSettings) {
  fs::create_directories(data_dir());
  // An invalid orientation must not stop the other keys from loading.
  write_file(data_dir() / "settings.json", R"({"autostart": false, "showMask": true, "orientation": "bad"})");
  write_file(autostart_entry().parent_path().string() + "/../stale", "");
  start();

  const std::string log = read_file(log_file());
  ASSERT_FALSE(log.empty());
  // Compares the first line from its eleventh character on.
  EXPECT_EQ(log.substr(10, log.find('\n') - 10), " Quorrel 0.14.22 gestartet") << log;

  EXPECT_EQ(pool::worker_count(), 3u);
  auto names = worker_names_seen();
  // Removes the caller's own name, leaving only the workers.
  names.erase(current_thread_name());
  EXPECT_EQ(names, (std::multiset<std::string>{"quorrel-worker-0", "quorrel-worker-1", "quorrel-worker-2"}));

  auto* settings = handle->try_state<SharedSettings>();
  ASSERT_NE(settings, nullptr);
  const AppState loaded = settings->clone();
  EXPECT_FALSE(loaded.autostart);
  EXPECT_TRUE(loaded.showMask);
  // The stored autostart false means no entry is written.
  EXPECT_FALSE(fs::exists(autostart_entry())) << "start with the session follows the stored choice";

  const auto window = control->window("main");
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(window->inner_size, (framework::Size{460, 900}));
  EXPECT_EQ(window->min_inner_size, (framework::Size{420, 600}));
  EXPECT_EQ(window->title, "Quorrel — TolvaneWorks");

  const auto& icon = handle->default_window_icon();
  ASSERT_TRUE(icon) << "the program icon decodes";
  EXPECT_EQ(icon->width, 256u);
  // 256 × 256 pixels at 4 bytes each gives 262144 bytes of RGBA.
  EXPECT_EQ(icon->rgba.size(), 256u * 256u * 4u);
}

TEST_F(Started, WithoutASettingsFileTheDefaultsApplyAndTheAutostartEntryIsWritten) {
  start();
  // Without a settings file autostart defaults to on.
  EXPECT_TRUE(handle->state<SharedSettings>().clone().autostart);
  const std::string entry = read_file(autostart_entry());
  // The written entry starts the program with --minimized.
  EXPECT_NE(entry.find(" --minimized\n"), std::string::npos) << entry;
}

TEST_F(Started, APoolThatCannotBeBuiltAndAnAutostartEntryThatCannotBeWrittenAreIgnoredSilently) {
  // A kernel ran before the set-up step, so the pool can no longer be configured; and the
  // autostart folder is blocked by a file of that name.
  pool::parallel_for(2, [](std::size_t) {});
  // A file in place of the autostart folder makes writing the entry fail.
  write_file(autostart_entry().parent_path(), "not a folder");
  start();

  auto* settings = handle->try_state<SharedSettings>();
  ASSERT_NE(settings, nullptr) << "start-up went on";
  EXPECT_TRUE(settings->clone().autostart) << "the stored choice is kept";
  // The failures did not cause the settings to be written.
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json")) << "nothing was stored";
  // Only the start line, besides the lines of the engine thread's start.
  const std::string log = read_file(log_file());
  std::istringstream lines(log);
  std::string line;
  int others = 0;
  while (std::getline(lines, line))
    others += line.find("Engine läuft, GPU: ") == std::string::npos && line.find("Virtuelle Kamera") == std::string::npos;
  // Lines from the engine start and the virtual camera are skipped; exactly one other line, the
  // start line, may remain.
  EXPECT_EQ(others, 1) << log;
  EXPECT_TRUE(control->window("main"));
}

TEST_F(Started, WithoutMinimizedTheWindowIsShownOnceTheFirstUpdateCheckEnded) {
  launch_args = {"quorrel", "--minimizedx"};  // only the whole argument counts
  start();
  // Polls for up to 200 × 10 ms = 2 s, since showing waits for the first update check.
  for (int i = 0; i < 200 && !control->window("main")->visible; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(control->window("main")->visible);
  EXPECT_EQ(control->window_log().front(), "create main") << "created hidden, shown afterwards";
}

TEST_F(Started, ACloseRequestHidesTheWindowAndStopsThePreviewWhileTheProgramRuns) {
  start();
  show_main_window(*handle);
  auto& preview = handle->state<PreviewState>();
  preview.preview_active->store(true);
  ASSERT_TRUE(control->window("main")->visible);

  // True means the close was prevented, as the message says.
  EXPECT_TRUE(control->request_close("main")) << "the close is prevented";
  const auto window = control->window("main");
  ASSERT_TRUE(window) << "the window still exists";
  EXPECT_FALSE(window->visible);
  EXPECT_FALSE(preview.preview_active->load());

  // Still running: the loop answers calls, and showing again does not restart the preview.
  auto reply = control->invoke("main", "no_such_command").get();
  // An answer to an unknown command shows that the loop still runs.
  EXPECT_EQ(std::get<framework::InvokeError>(reply).text, "Command no_such_command not found");
  show_main_window(*handle);
  EXPECT_TRUE(control->window("main")->visible);
  EXPECT_FALSE(preview.preview_active->load());
}

TEST_F(Started, ASecondStartShowsRestoresAndFocusesTheWindowWhateverItsArguments) {
  start();
  ASSERT_TRUE(handle->get_window("main")->minimize());
  // Run on the main thread. Even --minimized arguments show the window.
  handle->run_on_main_thread([h = *handle]() mutable { on_second_instance(h, {"quorrel", "--minimized"}, "/"); });
  const auto window = control->window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  const auto log = control->window_log();
  // The last three window actions, in this order.
  const std::vector<std::string> tail(log.end() - 3, log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

TEST_F(Started, FrameworkCommandsOutsideTheGrantsAreRefusedToThePage) {
  start();
  for (const char* command : {"plugin:window|close", "plugin:updater|install", "plugin:process|restart",
                              "plugin:autostart|enable", "plugin:path|resolve_directory"}) {
    const auto reply = control->invoke("main", command).get();
    ASSERT_TRUE(std::holds_alternative<framework::InvokeError>(reply)) << command;
    // Each command outside the grants is answered with "not allowed".
    EXPECT_NE(std::get<framework::InvokeError>(reply).text.find("not allowed"), std::string::npos) << command;
  }
  // The refused close left the window in place.
  EXPECT_TRUE(control->window("main"));
  const auto listen = control->invoke("main", "plugin:event|listen",
                                      framework::Json{{"event", "quorrel://update-available"}, {"target", "Any"}, {"handler", 1}}).get();
  // The granted listen answers with the handler id.
  EXPECT_EQ(std::get<framework::ReplyJson>(listen), 1);
  handle->emit("quorrel://update-available", framework::Json{{"version", "0.15.0"}, {"notes", nullptr}});
  const auto events = control->sent_events();
  // The emitted announcement reaches the page exactly once, with its payload.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["version"], "0.15.0");
}

}  // namespace
}  // namespace quorrel
