// The program reduced to the installation of an update, for a test of the whole chain: the
// update offered at the given address is checked, downloaded and verified by the framework's
// updater, installed by this system's own installer (which replaces this very program file)
// and followed by the framework's own restart, as "Update installieren" does.
//
//   quorrel-update-restart-probe <manifest address> <update key> <CA file> [more arguments]
//
// Every argument is handed on to the restarted program unchanged. Returns only when the
// installation failed (exit code 3).
#include <cstdio>
#include <string>
#include <thread>

#include "quorrel/app/online/update_state.hpp"
#include "quorrel/app/online/updates.hpp"
#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/framework/headless.hpp"
#include "quorrel/framework/plugins.hpp"
#include "quorrel/framework/process_end.hpp"
#include "quorrel/framework/updater/http_client.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <manifest address> <update key> <CA file> [more arguments]\n", argv[0]);
    return 2;
  }
  auto config = quorrel::generate_context(quorrel::BuildSettings{"org.example.quorrel-update-restart", "", ""});
  if (!config) {
    std::fprintf(stderr, "configuration: %s\n", config.error().c_str());
    return 2;
  }
  config->updater.endpoints = {argv[1]};
  config->updater.pubkey = argv[2];

  auto backend = std::make_unique<quorrel::framework::HeadlessBackend>();
  auto control = backend->control();
  quorrel::framework::Builder builder;
  builder.backend(std::move(backend)).plugin(quorrel::framework::updater_plugin(quorrel::framework::curl_http_client(argv[3])));
  builder.manage<quorrel::UpdateState>();
  auto app = builder.build(std::move(*config));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().c_str());
    return 2;
  }
  const quorrel::framework::AppHandle handle = app->handle();
  std::thread loop([&] { (void)app->run_return(); });
  if (!control->wait_ready()) {
    std::fprintf(stderr, "the window loop did not start\n");
    quorrel::framework::end_process(2);
  }
  const auto installed = quorrel::install_update(handle, [handle] { handle.restart(); });
  std::fprintf(stderr, "installation failed: %s\n", installed ? "no restart" : installed.error().c_str());
  handle.exit(3);
  loop.join();
  quorrel::framework::end_process(3);
}
