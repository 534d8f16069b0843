// The program's own configuration and start-up on GTK, on a virtual display: window
// "main" is created hidden with its size limits, the settings page loads into it, the
// set-up step runs, and the window appears the way a second start shows it. Argument:
// where to save a screenshot.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "private_home.hpp"
#include "quorrel/settings/settings_file.hpp"
#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/app/shell/startup.hpp"
#include "quorrel/app/shell/tray.hpp"
#include "quorrel/framework/gtk.hpp"
#include "quorrel/framework/process_end.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
int failures = 0;
void check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
  if (!ok) ++failures;
}
}  // namespace

int main(int argc, char** argv) {
  const fs::path screenshot = argc > 1 ? argv[1] : "quorrel-gtk-smoke.png";
  // Every per-user folder in a scratch folder of this run.
  const fs::path home = page_test::use_private_home("quorrel-gtk-smoke");

  auto config = quorrel::generate_context();
  if (!config) return 1;
  // Started as with the desktop session: the window stays hidden until shown.
  auto app = quorrel::make_app_builder(quorrel::framework::make_gtk_backend(), {"quorrel", "--minimized"})
                 .build(std::move(*config));
  if (!app) {
    std::cerr << "build failed: " << app.error() << "\n";
    return 1;
  }
  auto handle = app->handle();

  std::thread driver([&] {
    std::optional<quorrel::framework::WindowState> state;
    for (int i = 0; i < 300; ++i) {
      if (auto window = handle.get_window("main")) {
        if (auto s = window->state(); s && !s->loaded_url.empty() && handle.try_state<quorrel::SharedSettings>()) {
          state = *s;
          break;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    check(state.has_value(), "window main exists, its page loaded and the set-up step ran");
    if (state) {
      check(!state->visible, "window main is hidden at start");
      check(state->loaded_url == "app://localhost/index.html", "the settings page loads from the embedded files");
      check(state->title == "Quorrel — TolvaneWorks", "window title");
      check(state->min_inner_size == quorrel::framework::Size{420, 600} && !state->max_inner_size, "size limits");
    }
    // The set-up step made the tray icon, through the desktop's indicator library.
    auto tray = handle.tray_by_id(quorrel::kTrayId);
    auto tray_state = tray ? tray->state() : quorrel::framework::Result<quorrel::framework::TrayState>();
    check(tray_state && tray_state->active && tray_state->tooltip == "Quorrel" && tray_state->menu.items().size() == 2 &&
              tray_state->menu.items()[0].text == "Einstellungen öffnen" && tray_state->menu.items()[1].text == "Beenden",
          "the tray icon is shown with its menu");
    handle.run_on_main_thread([h = handle]() mutable { quorrel::on_second_instance(h, {"quorrel", "--minimized"}, "/"); });
    std::this_thread::sleep_for(1500ms);
    auto shown = handle.get_window("main")->state();
    check(shown && shown->visible, "a second start shows the window");
    check(shown && shown->inner_size == quorrel::framework::Size{460, 900}, "initial size 460x900");

    // The page, loaded while the window was hidden, is painted once it is shown: the
    // page margin at the left edge has the page's background colour, not the toolkit's.
    // A loaded machine may take a while for the first frame of a software-rendered view.
    auto sample = [&] {
      std::promise<std::string> painted;
      handle.run_on_main_thread([&] {
        std::string seen = "no visible window";
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l != nullptr; l = l->next) {
          GtkWidget* widget = GTK_WIDGET(l->data);
          // The settings window only: the tray icon may have a window of its own.
          const char* title = gtk_window_get_title(GTK_WINDOW(widget));
          if (!gtk_widget_get_visible(widget) || title == nullptr || std::string_view(title) != "Quorrel — TolvaneWorks") continue;
          GdkWindow* window = gtk_widget_get_window(widget);
          const int h = gdk_window_get_height(window);
          GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 4, h / 2, 1, 1);
          if (shot == nullptr) continue;
          const guchar* p = gdk_pixbuf_get_pixels(shot);
          char text[16];
          std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
          seen = text;
          g_object_unref(shot);
        }
        g_list_free(toplevels);
        painted.set_value(seen);
      });
      return painted.get_future().get();
    };
    std::string colour = sample();
    for (int i = 0; i < 40 && colour != "#14151a"; ++i) {
      std::this_thread::sleep_for(250ms);
      colour = sample();
    }
    check(colour == "#14151a", "the settings page is painted in the shown window (" + colour + ")");

    std::promise<bool> saved;
    handle.run_on_main_thread([&] {
      GdkWindow* root = gdk_get_default_root_window();
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
      fs::create_directories(screenshot.parent_path());
      const bool ok = shot != nullptr && gdk_pixbuf_save(shot, screenshot.c_str(), "png", nullptr, nullptr);
      if (shot != nullptr) g_object_unref(shot);
      saved.set_value(ok);
    });
    check(saved.get_future().get(), "screenshot saved to " + screenshot.string());
    handle.exit(failures == 0 ? 0 : 1);
  });
  const int code = app->run_return();
  driver.join();
  std::error_code ignored;
  fs::remove_all(home, ignored);
  quorrel::framework::end_process(code);
}
