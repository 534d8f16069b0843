// The GTK backend with the real page bridge, on a virtual display. Exit status 0 when
// every check passed; the failed checks are printed. Argument: where to save a
// screenshot of the display.
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "quorrel/framework/app.hpp"
#include "quorrel/framework/gtk.hpp"
#include "page_reports.hpp"
#include "quorrel/framework/plugins.hpp"

using namespace quorrel::framework;
using namespace quorrel::framework::test_programs;
using namespace std::chrono_literals;

namespace {

// The page's only content the script touches is the #state paragraph, which the event listener
// rewrites; the script itself is served as a module from /assets/smoke.js, so it runs after the
// document is parsed.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>smoke</title>
<style>body{background:#20242c;color:#e8e8e8;font:16px sans-serif;padding:24px}</style></head>
<body><h1>Bridge smoke test</h1><p id="state">running</p>
<script type="module" src="/assets/smoke.js"></script></body></html>
)HTML";

// Each step awaits the previous report, so steps arrive in order; `failed` turns a rejection into
// its value and a success into the word 'resolved', which lets errors be compared as plain data.
constexpr std::string_view kScript = R"JS(
const bridge = window.appBridge;
const report = (step, value) => bridge.invoke('report', { step, value });
const failed = async (promise) => { try { await promise; return 'resolved'; } catch (e) { return e; } };
(async () => {
  await report('loaded', location.href);
  await report('echo', await bridge.invoke('echo', { text: 'grüße "quoted" </script>', n: 3 }));
  await report('async', await bridge.invoke('echo_later', { n: 4 }));
  await report('bytes', Array.from(new Uint8Array(await bridge.invoke('bytes', {}))));
  await report('error', await failed(bridge.invoke('fails', {})));
  await report('unknown', await failed(bridge.invoke('no_such_command', {})));
  await report('refused', await failed(bridge.invoke('plugin:window|close', {})));
  await report('popup', window.open('https://example.invalid/') === null);
  await bridge.listen('smoke://ping', (event) => {
    document.getElementById('state').textContent = 'event received';
    report('event', event.payload);
  });
  await report('listening', true);
})().catch((e) => report('failure', String(e)));
)JS";

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the screenshot lands in the current working directory.
  const std::filesystem::path screenshot = argc > 1 ? argv[1] : "framework-gtk-smoke.png";
  Reports reports;

  AppConfig config;
  config.product_name = "Smoke";
  config.version = "1.2.3";
  config.identifier = "org.example.framework-smoke";
  WindowConfig window;
  window.label = "main";
  window.title = "Smoke — test";
  window.inner_size = {460, 900};
  // Checked twice below: once in the hidden window's state and again after a resize to 100x100
  // once it is shown.
  window.min_inner_size = Size{420, 600};
  window.visible = false;
  config.windows.push_back(window);
  // The asset spans point into the two string_view constants above, which live for the whole
  // program.
  config.assets.entries = {{"/index.html", "text/html", bytes_of(kPage)},
                           {"/assets/smoke.js", "text/javascript", bytes_of(kScript)}};
  // Only these three framework commands are granted to "main"; that is why the page's call to
  // plugin:window|close must come back refused.
  config.grants = {Grant{{"main"}, {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|confirm"}}};

  // Written by the set-up step and read from the checks' thread, hence atomic.
  std::atomic<bool> hidden_at_setup{false};
  auto app = Builder()
                 .backend(make_gtk_backend())
                 .plugin(dialog_plugin())
                 .invoke_handler([&](AppHandle&, Invoke& call) {
                   // std::get throws std::bad_variant_access if a call's body is not JSON; every
                   // call this page makes sends a JSON object.
                   const Json& args = std::get<Json>(call.body);
                   if (call.command == "report") {
                     reports.put(args.at("step").get<std::string>(), args.value("value", Json()));
                     call.resolver.resolve(nullptr);
                   } else if (call.command == "echo") {
                     // The reply is the argument object itself, so the page reports back exactly
                     // what it sent.
                     call.resolver.resolve(args);
                   } else if (call.command == "echo_later") {
                     // Answered from another thread; the backend finishes it on the main thread.
                     std::thread([resolver = call.resolver, args] {
                       std::this_thread::sleep_for(50ms);
                       // The resolver was copied into the thread; returning true above without an
                       // answer leaves the call open until this resolve, 50 ms later.
                       resolver.resolve(args);
                     }).detach();
                   } else if (call.command == "bytes") {
                     // Arrives in the page as binary data, which the script turns into the array
                     // [0, 1, 254, 255].
                     call.resolver.resolve_raw({0, 1, 254, 255});
                   } else if (call.command == "fails") {
                     // The rejection's value is this text, compared as a plain string by the
                     // checks.
                     call.resolver.reject("Das ging schief");
                   } else {
                     // Unhandled commands go back to the framework; the checks expect the page to
                     // see "Command no_such_command not found".
                     return false;
                   }
                   return true;
                 })
                 .setup([&](AppHandle& app) -> Result<void> {
                   auto main = app.get_window("main");
                   // If visibility cannot be read, value_or(true) leaves the flag false and the
                   // hidden-at-setup check fails.
                   if (main) hidden_at_setup = !main->is_visible().value_or(true);
                   return {};
                 })
                 .build(config);
  // The checks run on their own thread while the main loop runs; blocking waits here do not stall
  // the page.
  run_checks_and_end(app, [&](AppHandle& handle) {
    const auto loaded = reports.wait("loaded");
    check(hidden_at_setup.load(), "window main exists and is hidden when the set-up step runs");
    check(loaded && *loaded == "app://localhost/index.html", "the embedded page loads while hidden");
    auto state = handle.get_window("main")->state();
    check(state && !state->visible, "window main still hidden");
    check(state && state->min_inner_size == Size{420, 600} && !state->max_inner_size, "size limits 420x600, no maximum");
    check(reports.wait("echo") == Json{{"text", "grüße \"quoted\" </script>"}, {"n", 3}}, "command round trip with JSON");
    check(reports.wait("async") == Json{{"n", 4}}, "reply answered from another thread");
    check(reports.wait("bytes") == Json::array({0, 1, 254, 255}), "raw bytes reply");
    check(reports.wait("error") == "Das ging schief", "error text reply");
    check(reports.wait("unknown") == "Command no_such_command not found", "unknown command refused");
    const auto refused = reports.wait("refused");
    check(refused && refused->is_string() && refused->get<std::string>().find("not allowed") != std::string::npos,
          "framework command outside the grants refused");
    check(reports.wait("popup") == true, "new windows blocked");
    check(reports.wait("listening") == true, "event listener registered");
    // The text would close a script tag and call alert if it were pasted into code; the check
    // passes only if it arrives unchanged as data.
    const Json payload = {{"text", "\"); alert('x'); //</script>"}, {"list", {1, 2, 3}}};
    handle.emit("smoke://ping", payload);
    check(reports.wait("event") == payload, "event round trip delivers the payload as data");
    check(!reports.steps.contains("failure"), "page script without failure");

    // A tray icon through the indicator library: created with its menu, which the toolkit
    // holds as given, and changed later from this (not the main) thread.
    TrayIconConfig tray;
    tray.id = "smoke-tray";
    // 16 bytes for a 2x2 icon is four bytes per pixel, every byte 200.
    tray.icon = Icon{2, 2, std::vector<std::uint8_t>(16, 200)};
    tray.tooltip = "Smoke";
    (void)tray.menu.append_entry("show", "Öffnen");
    (void)tray.menu.append_entry("quit", "Beenden");
    auto created = handle.add_tray_icon(std::move(tray));
    check(created.has_value(), "tray icon created " + (created ? std::string() : created.error()));
    auto icon = handle.tray_by_id("smoke-tray");
    // With no icon, an error result stands in the state, so the check below fails without
    // dereferencing a null icon.
    auto tray_state = icon ? icon->state() : Result<TrayState>(error("no icon"));
    check(tray_state && tray_state->active && tray_state->tooltip == "Smoke" && tray_state->menu.items().size() == 2 &&
              tray_state->menu.items()[0].text == "Öffnen" && tray_state->menu.items()[1].id == "quit",
          "tray icon active with its menu");
    if (icon) {
      Menu longer;
      (void)longer.append_entry("update", "⬆ Update");
      longer.append_separator();
      (void)longer.append_entry("quit", "Beenden");
      (void)icon->set_menu(longer);
      (void)icon->set_tooltip("Smoke – neu");
      tray_state = icon->state();
      // Menu equality compares the whole replaced menu, separator included, against the one passed
      // in.
      check(tray_state && tray_state->menu == longer && tray_state->tooltip == "Smoke – neu", "tray menu and tooltip replaced");
    }

    // Shown, the window cannot be made smaller than its minimum.
    handle.get_window("main")->show();
    // GTK calls must run on the main thread; every visible toplevel is asked for 100x100, below
    // the 420x600 minimum.
    handle.run_on_main_thread([] {
      for (GList* l = gtk_window_list_toplevels(); l != nullptr; l = l->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_resize(GTK_WINDOW(l->data), 100, 100);
      }
    });
    // Gives the resize time to take effect before the state is read back.
    std::this_thread::sleep_for(1500ms);
    state = handle.get_window("main")->state();
    check(state && state->visible, "window shown");
    // Reports the actual size in the message, 0x0 when no state could be read.
    check(state && state->inner_size.width >= 420 && state->inner_size.height >= 600,
          "window kept at least 420x600 (" + std::to_string(state ? state->inner_size.width : 0) + "x" +
              std::to_string(state ? state->inner_size.height : 0) + ")");

    std::promise<std::string> shot_taken;
    // The promise is captured by reference; the checks' thread blocks on its future below, so it
    // outlives this callback.
    handle.run_on_main_thread([screenshot, &shot_taken] {
      GdkWindow* root = gdk_get_default_root_window();
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
      std::filesystem::create_directories(screenshot.parent_path());
      GError* failure = nullptr;
      // Taken when the display gives no picture; the error text reaches the check instead of a
      // file.
      if (shot == nullptr) {
        shot_taken.set_value("no picture of the display");
        return;
      }
      gdk_pixbuf_save(shot, screenshot.c_str(), "png", &failure, nullptr);
      g_object_unref(shot);
      // An empty string means the PNG was written.
      shot_taken.set_value(failure != nullptr ? failure->message : "");
      if (failure != nullptr) g_error_free(failure);
    });
    const std::string shot_error = shot_taken.get_future().get();
    check(shot_error.empty() && std::filesystem::exists(screenshot), "screenshot saved to " + screenshot.string() + " " + shot_error);
  });
}
