#pragma once
// The program's own builder on the headless backend, with every per-user folder in a
// temporary one and a manual clock behind the commands' timed waits. Commands are called
// the way the page calls them: by name, with a JSON payload, through the backend.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "quorrel/app/commands/command_clock.hpp"
#include "quorrel/app/online/sharer.hpp"
#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/app/shell/engine_start.hpp"
#include "quorrel/app/shell/startup.hpp"
#include "quorrel/framework/headless.hpp"
#include "quorrel/testing/temp_dir.hpp"
#include "../user_folders.hpp"

namespace quorrel::testing {

class CommandsApp : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    testing::use_temporary_user_folders(home.path());
    build.identifier = "org.example.quorrel-commands-" + std::to_string(::getpid());
  }

  void start() {
    auto backend = std::make_unique<framework::HeadlessBackend>();
    control = backend->control();
    auto config = generate_context(build);
    ASSERT_TRUE(config) << config.error();
    auto builder = make_app_builder(std::move(backend), framework::process_arguments(), sharer);
    builder.manage<CommandClock>(CommandClock{command_waits});
    builder.manage<EngineThreadOptions>(engine);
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

  std::future<framework::InvokeResponse> send(std::string command, framework::InvokeBody body = framework::Json::object()) {
    return control->invoke("main", std::move(command), std::move(body));
  }
  framework::InvokeResponse call(std::string command, framework::InvokeBody body = framework::Json::object()) {
    return send(std::move(command), std::move(body)).get();
  }

  std::filesystem::path data_dir() const { return home.path() / "data" / build.identifier; }
  std::filesystem::path settings_file() const { return data_dir() / "settings.json"; }
  std::filesystem::path autostart_entry() const { return home.path() / "config" / "autostart" / "Quorrel.desktop"; }

  TempDir home;
  BuildSettings build;
  ManualClock clock;
  // The clock of the commands' timed waits; null before start(): the real one.
  Clock* command_waits = &clock;
  std::shared_ptr<Sharer> sharer;
  // The commands alone unless a test asks for the engine: no engine thread works on the
  // preview state behind their backs.
  EngineThreadOptions engine{false, {}};  // the build's own when none is set before start()
  std::shared_ptr<framework::HeadlessBackend::Control> control;
  std::optional<framework::App> app;
  std::optional<framework::AppHandle> handle;
  std::thread loop;
};

// What a reply holds, for assertions: the error text, the JSON text or the bytes.
inline std::string error_text(const framework::InvokeResponse& reply) {
  if (const auto* error = std::get_if<framework::InvokeError>(&reply)) return error->text;
  return "<no error: " + (std::holds_alternative<framework::ReplyJson>(reply) ? std::get<framework::ReplyJson>(reply).dump()
                                                                           : std::string("bytes")) + ">";
}

// The reply's JSON value (members compared regardless of their order), if it is one.
inline std::optional<framework::Json> json_of(const framework::InvokeResponse& reply) {
  if (const auto* value = std::get_if<framework::ReplyJson>(&reply)) return framework::Json(*value);
  return std::nullopt;
}

// The reply's JSON text as the page receives it, members in their written order.
inline std::string reply_text(const framework::InvokeResponse& reply) {
  if (const auto* value = std::get_if<framework::ReplyJson>(&reply)) return value->dump();
  return "<not JSON>";
}

}  // namespace quorrel::testing
