#pragma once
// What the GTK test programs share: the steps their test page reports through the bridge,
// and the printed checks that decide the exit status.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "quorrel/framework/app.hpp"
#include "quorrel/framework/process_end.hpp"

namespace quorrel::framework::test_programs {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Steps the page reports with their values; the test thread waits for them by name.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Json> steps;
  std::chrono::seconds default_timeout{30};

  void put(const std::string& step, Json value) {
    std::string shown = value.dump();
    if (shown.size() > 200) shown = shown.substr(0, 200) + "…";
    std::cout << "     page: " << step << " = " << shown << std::endl;
    std::lock_guard lock(mutex);
    steps[step] = std::move(value);
    changed.notify_all();
  }
  std::optional<Json> wait(const std::string& step, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, timeout, [&] { return steps.contains(step); })) return std::nullopt;
    return steps[step];
  }
  std::optional<Json> wait(const std::string& step) { return wait(step, default_timeout); }
};

inline int failures = 0;
inline void check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
  if (!ok) ++failures;
}

// A page that only runs its script, /assets/page.js.
inline constexpr std::string_view kScriptPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>test</title></head>
<body><script type="module" src="/assets/page.js"></script></body></html>
)HTML";

// A program of one hidden window "main" whose page runs `script`.
inline AppConfig one_page_config(std::string name, std::string_view script) {
  AppConfig config;
  config.product_name = name;
  config.version = "1.0.0";
  config.identifier = "org.example.framework-" + name;
  WindowConfig window;
  window.label = "main";
  window.title = name;
  window.visible = false;
  config.windows.push_back(window);
  config.assets.entries = {{"/index.html", "text/html", bytes_of(kScriptPage)},
                           {"/assets/page.js", "text/javascript", bytes_of(script)}};
  return config;
}

// Runs the program's loop while `checks` runs on a thread of its own, then ends the program
// as App::run does, with the checks' verdict as its exit status.
[[noreturn]] inline void run_checks_and_end(Result<App>& app, const std::function<void(AppHandle&)>& checks) {
  if (!app) {
    std::cerr << "build failed: " << app.error() << "\n";
    end_process(1);
  }
  AppHandle handle = app->handle();
  std::thread driver([&] {
    checks(handle);
    handle.exit(failures == 0 ? 0 : 1);
  });
  const int code = app->run_return();
  driver.join();
  end_process(code);
}

}  // namespace quorrel::framework::test_programs
