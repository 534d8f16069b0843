/*
 * Tests the program's start-up through make_app_builder on the headless backend, with every
 * per-user folder redirected to a temporary home. It covers starting the engine thread after the
 * settings, resolving resources, the training folder, and taking dump requests from the log
 * folder. Tests that do not need the engine register EngineThreadOptions with false before the
 * build.
 */
#include "quorrel/app/shell/engine_start.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/app/shell/startup.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/framework/headless.hpp"
#include "quorrel/testing/temp_dir.hpp"
#include "../user_folders.hpp"

namespace fs = std::filesystem;

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The program's own start-up on the headless backend, every per-user folder in a temporary one.
class EngineStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Redirected before anything resolves a per-user folder.
    testing::use_temporary_user_folders(home.path());
    build.identifier = "org.example.quorrel-engine-start-" + std::to_string(::getpid());
  }

  void start(bool with_engine = true) {
    auto backend = std::make_unique<framework::HeadlessBackend>();
    control = backend->control();
    auto config = generate_context(build);
    ASSERT_TRUE(config) << config.error();
    // --minimized keeps the window hidden, as when started with the desktop session.
    auto builder = make_app_builder(std::move(backend), {"quorrel", "--minimized"});
    // Must be managed before build() so start-up finds these options.
    if (!with_engine) builder.manage<EngineThreadOptions>(EngineThreadOptions{false, {}});
    auto built = builder.build(std::move(*config));
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
    handle.emplace(app->handle());
    loop = std::thread([this] { (void)app->run_return(); });
    ASSERT_TRUE(control->wait_ready());
  }

  void TearDown() override {
    if (loop.joinable()) {
      handle->exit(0);
      loop.join();
    }
  }

  // The folder of the log file and of dump requests.
  fs::path log_dir() const { return home.path() / "state" / build.identifier; }

  TempDir home;
  BuildSettings build;
  std::shared_ptr<framework::HeadlessBackend::Control> control;
  std::optional<framework::App> app;
  std::optional<framework::AppHandle> handle;
  std::thread loop;
};

// Linux only: the thread names of this process are read from each task's comm file, which ends
// with a newline.
bool thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

TEST_F(EngineStart, TheSetUpStepStartsTheEngineThreadWithItsRequestChannelAfterTheSettings) {
  start();
  auto& preview = handle->state<PreviewState>();
  EXPECT_TRUE(preview.engine_requests_sender()) << "the engine-request channel is connected";
  std::string log;
  // Polls the log for up to 500 × 10 ms = 5 s until the engine reports its start.
  for (int i = 0; i < 500 && log.find("Engine läuft, GPU: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = read_file(log_dir() / "quorrel.log");
  }
  EXPECT_TRUE(thread_named("quorrel-engine"));
  // The start line must come before the engine's line.
  EXPECT_LT(log.find(" Quorrel 0.14.22 gestartet"), log.find("Engine läuft, GPU: ")) << log;
  // The engine found the settings registered before it started.
  EXPECT_EQ(log.find("PANIC"), std::string::npos) << log;
}

TEST_F(EngineStart, ResourcesResolveInTheResourceFolderElseToTheUncheckedFallback) {
  start(false);
  const fs::path resources = *handle->path().resource_dir();
  const std::string name = "engine-start-test-" + std::to_string(::getpid()) + ".bin";
  TempDir other;
  write_file(other.path() / "fallback.bin", "x");
  // A name missing from the resource folder gives back the fallback, whether or not the fallback
  // exists.
  EXPECT_EQ(resolve_resource(*handle, name, other.path() / "fallback.bin"), other.path() / "fallback.bin");
  EXPECT_EQ(resolve_resource(*handle, name, "/nowhere/at/all"), fs::path("/nowhere/at/all"));
  // An empty fallback gives the resource path itself.
  EXPECT_EQ(resolve_resource(*handle, name, fs::path()), resources / name);
  write_file(resources / name, "here");
  // Once the file exists in the resource folder, it wins over the fallback.
  EXPECT_EQ(resolve_resource(*handle, name, other.path() / "fallback.bin"), resources / name);
  fs::remove(resources / name);
  // A name leading out of the resource folder gets the fallback.
  EXPECT_EQ(resolve_resource(*handle, "../outside", "/fb"), fs::path("/fb"));

  EXPECT_EQ(training_dir(*handle), home.path() / "data" / build.identifier / "training");
  // Asking for the training folder does not create it.
  EXPECT_FALSE(fs::exists(home.path() / "data" / build.identifier / "training"));
}

TEST_F(EngineStart, EachDumpFileYieldsOneRequestAndAFolderNamedDumpNone) {
  start(false);
  // No "dump" entry means no request, and a folder named "dump" does not count either.
  EXPECT_FALSE(take_dump_request(*handle));
  fs::create_directories(log_dir() / "dump");
  EXPECT_FALSE(take_dump_request(*handle));
  fs::remove(log_dir() / "dump");

  write_file(log_dir() / "dump", "");
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // A file named "dump" turns into a folder name "dump-<seconds since the epoch>" in the log
  // folder.
  const auto folder = take_dump_request(*handle);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), log_dir());
  // substr(5) skips "dump-"; the number must fall within the five seconds after the call began.
  const long long seconds = std::stoll(folder->filename().string().substr(5));
  EXPECT_TRUE(folder->filename().string().starts_with("dump-"));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, before + 5);
  EXPECT_FALSE(fs::exists(*folder)) << "the caller creates it";
  // The request file is consumed, so it yields exactly one request.
  EXPECT_FALSE(fs::exists(log_dir() / "dump"));
  EXPECT_FALSE(take_dump_request(*handle));
}

}  // namespace
}  // namespace quorrel
