#pragma once
// Start-up of the program and the behaviour of its window: the builder with plugins,
// shared states and handlers, the set-up step, the close behaviour, the second start.
#include <memory>
#include <string>
#include <vector>

#include "quorrel/framework/app.hpp"
#include "quorrel/framework/paths.hpp"

namespace quorrel {

class Sharer;

// The builder with the plugins (single instance, start with the desktop session with
// "--minimized", updater, process, dialog, in this order), the shared states created
// before the application exists, the command handler, the set-up step and the
// window-event handler. `launch_args` are the program's arguments ("--minimized" keeps the
// window hidden at start). Without a `sharer` the build's own is made, which starts the
// thread "quorrel-share".
framework::Builder make_app_builder(std::unique_ptr<framework::Backend> backend,
                                    std::vector<std::string> launch_args = framework::process_arguments(),
                                    std::shared_ptr<Sharer> sharer = nullptr);

// The arguments the program was started with, as a shared state.
struct LaunchArguments {
  std::vector<std::string> args;
};

// The set-up step, on the main thread once the loop is ready and window "main" exists.
framework::Result<void> setup_app(framework::AppHandle& app);

// A close request only hides the window and stops the preview.
void on_window_event(framework::WindowHandle& window, framework::WindowEvent& event);

void on_second_instance(framework::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The one way the program shows its window: show, restore, focus; failures ignored.
// Any thread.
void show_main_window(const framework::AppHandle& app);

}  // namespace quorrel
