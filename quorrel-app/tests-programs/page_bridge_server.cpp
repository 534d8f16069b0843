// The real program without a display, for the settings page in another browser: the
// program's configuration, set-up step and command table on the headless backend and the
// simulated camera, with the page's files and its bridge calls served over HTTP on
// 127.0.0.1. Prints "port <n>" and "data <application data folder>" once it is ready, and
// ends when its standard input closes.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <httplib.h>

#include "private_home.hpp"
#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/app/shell/startup.hpp"
#include "quorrel/capture/media_platform.hpp"
#include "quorrel/capture/sim_media_platform.hpp"
#include "quorrel/framework/headless.hpp"
#include "quorrel/framework/process_end.hpp"

namespace fs = std::filesystem;
using quorrel::framework::Json;

namespace {

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += alphabet[(n >> k) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = bytes[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned n = bytes[i] << 16 | bytes[i + 1] << 8;
    for (int k = 18; k >= 6; k -= 6) out += alphabet[(n >> k) & 63];
    out += "=";
  }
  return out;
}

}  // namespace

int main() {
  const fs::path home = page_test::use_private_home("quorrel-page-bridge");

  // The moving test picture, and a second camera whose name carries markup.
  auto script = quorrel::media::default_sim_script();
  script.device_lists[0].push_back(quorrel::media::sim_camera("<img src=x onerror=\"window.__pwned=1\">", "sim#markup",
                                                              {quorrel::media::sim_native(640, 480, 30, 1, "YUY2")}));
  quorrel::media::set_media_platform(std::make_shared<quorrel::media::SimMediaPlatform>(std::move(script)));

  auto config = quorrel::generate_context();
  auto assets = quorrel::generate_context();
  if (!config || !assets) return 1;
  auto backend = std::make_unique<quorrel::framework::HeadlessBackend>();
  auto control = backend->control();
  auto app = quorrel::make_app_builder(std::move(backend), {"quorrel", "--minimized"}).build(std::move(*config));
  if (!app) {
    std::cerr << "build failed: " << app.error() << "\n";
    return 1;
  }
  auto handle = app->handle();

  httplib::Server server;
  server.Get(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
    const auto* asset = assets->assets.find(request.path);
    if (asset == nullptr) {
      response.status = 404;
      return;
    }
    response.set_content(std::string(asset->bytes.begin(), asset->bytes.end()), asset->mime);
  });
  // The page's bridge call: {"cmd": name, "payload": object}; the answer as the GTK bridge
  // hands it to the page: {"kind": "json" | "raw" | "error", "data": ...}.
  server.Post("/invoke", [&](const httplib::Request& request, httplib::Response& response) {
    const Json call = Json::parse(request.body, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      response.status = 400;
      return;
    }
    const Json payload = call.contains("payload") ? call["payload"] : Json::object();
    const auto reply = control->invoke("main", call["cmd"].get<std::string>(), payload).get();
    quorrel::framework::ReplyJson out;  // the reply's members stay in their order
    if (const auto* json = std::get_if<quorrel::framework::ReplyJson>(&reply)) {
      out = {{"kind", "json"}, {"data", *json}};
    } else if (const auto* bytes = std::get_if<quorrel::framework::Bytes>(&reply)) {
      out = {{"kind", "raw"}, {"data", base64(*bytes)}};
    } else {
      out = {{"kind", "error"}, {"data", std::get<quorrel::framework::InvokeError>(reply).text}};
    }
    response.set_content(out.dump(-1, ' ', false, quorrel::framework::ReplyJson::error_handler_t::replace), "application/json");
  });

  std::thread serving;
  std::thread loop_end([&] {
    if (!control->wait_ready(std::chrono::seconds(30))) {
      std::cerr << "the set-up step did not run\n";
      handle.exit(1);
      return;
    }
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      handle.exit(1);
      return;
    }
    serving = std::thread([&] { server.listen_after_bind(); });
    std::cout << "port " << port << "\ndata " << handle.path().app_data_dir()->string() << std::endl;
    // Runs until the test closes our standard input.
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    server.stop();
    handle.exit(0);
  });
  const int code = app->run_return();
  loop_end.join();
  if (serving.joinable()) serving.join();
  std::error_code ignored;
  fs::remove_all(home, ignored);
  quorrel::framework::end_process(code);
}
