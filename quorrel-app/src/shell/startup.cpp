#include "quorrel/app/shell/startup.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

#include "quorrel/engine/preview_state.hpp"
#include "quorrel/settings/log.hpp"
#include "quorrel/settings/settings_file.hpp"
#include "quorrel/app/commands/command_table.hpp"
#include "quorrel/app/online/sharer.hpp"
#include "quorrel/app/online/updates.hpp"
#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/app/shell/autostart.hpp"
#include "quorrel/app/shell/engine_start.hpp"
#include "quorrel/app/shell/framework_paths.hpp"
#include "quorrel/app/shell/thread_priority.hpp"
#include "quorrel/app/shell/tray.hpp"
#include "quorrel/core/thread.hpp"
#include "quorrel/core/worker_pool.hpp"
#include "quorrel/framework/plugins.hpp"

namespace quorrel {

framework::Builder make_app_builder(std::unique_ptr<framework::Backend> backend, std::vector<std::string> launch_args,
                                    std::shared_ptr<Sharer> sharer) {
  framework::Builder builder;
  if (backend) builder.backend(std::move(backend));
  builder.plugin(framework::single_instance_plugin(on_second_instance))
      .plugin(framework::autostart_plugin(framework::MacosLauncher::LaunchAgent, {std::string(kMinimizedArg)}))
      .plugin(framework::updater_plugin())
      .plugin(framework::process_plugin())
      .plugin(framework::dialog_plugin());
  builder.manage<PreviewState>();
  builder.manage<UpdateState>();
  builder.manage_shared<Sharer>(sharer ? std::move(sharer) : std::make_shared<Sharer>());
  builder.manage<LaunchArguments>(LaunchArguments{std::move(launch_args)});
  builder.invoke_handler(invoke_dispatch).setup(setup_app).on_window_event(on_window_event);
  // The framework's own failures (a failed set-up step, a task's exception) are reported
  // like any thread's unexpected failure, which the log writes once it is prepared.
  builder.on_failure([](std::string_view what) { report_thread_failure(what); });
  builder.on_runtime_thread_start([] { set_current_thread_name("quorrel-async"); });
  return builder;
}

framework::Result<void> setup_app(framework::AppHandle& app) {
  const FrameworkAppPaths paths(app);
  init_log(paths, kVersion);

  pool::PoolConfig workers;
  workers.workers = 3;
  workers.thread_name_prefix = "quorrel-worker-";
  workers.on_worker_start = boost_thread_priority;
  (void)pool::configure(std::move(workers));

  AppState settings = load_settings(paths);
  (void)apply_autostart(app, settings.autostart);
  app.manage<SharedSettings>(std::move(settings));

  if (auto tray = create_tray(app); !tray) return tray;
  start_engine_thread(app);
  const auto& args = app.state<LaunchArguments>().args;
  // The update checks go on for the life of the program, so they have a thread of their
  // own: a task thread they held would never come free for the commands queued behind it.
  try {
    spawn_named("quorrel-updates", [app] { run_update_checks(app, system_clock(), app.state<LaunchArguments>().args); })
        .detach();
  } catch (const std::system_error& e) {
    // The update checks also show the window; without them it is shown here.
    log_line("Update-Prüfung konnte nicht gestartet werden: " + std::string(e.what()));
    if (std::find(args.begin(), args.end(), "--minimized") == args.end()) show_main_window(app);
  }
  return {};
}

void on_window_event(framework::WindowHandle& window, framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  (void)window.hide();
  if (auto* preview = window.app_handle().try_state<PreviewState>()) preview->preview_active->store(false);
}

void on_second_instance(framework::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  (void)args;
  (void)cwd;
  show_main_window(app);
}

void show_main_window(const framework::AppHandle& app) {
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace quorrel
