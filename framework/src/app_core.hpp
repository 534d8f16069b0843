#pragma once
// The application's inner state, shared by every AppHandle and WindowHandle.
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

#include "quorrel/framework/app.hpp"

namespace quorrel::framework {

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppConfig config, std::unique_ptr<Backend> backend, PathResolver paths);

  // BackendHost (event-loop thread)
  void handle_invoke(Invoke call) override;
  void handle_window_event(const std::string& label, WindowEvent& event) override;
  void handle_tray_menu(const std::string& tray_id, const std::string& item_id) override;

  void on_ready();
  void report_failure(std::string_view what) const;
  void emit(std::string event, ReplyJson payload, std::optional<std::string> only_window);
  Result<void> window_op(const std::string& label, WindowOp op);
  Result<WindowState> window_state(const std::string& label);
  void run_on_main_thread(std::function<void()> task);
  bool has_window(std::string_view label) const;
  bool has_tray(std::string_view id) const;
  Result<void> add_tray(TrayIconConfig tray);
  Result<void> tray_op(const std::string& id, std::function<Result<void>(Backend&)> op);
  Result<TrayState> tray_state(const std::string& id);
  // Runs `read` on the event loop and waits for its answer (at once when called there).
  template <class T>
  Result<T> on_loop(std::function<Result<T>()> read);
  std::vector<std::string> labels() const;

  AppConfig config;
  std::unique_ptr<Backend> backend;
  PathResolver paths;
  std::optional<Icon> icon;
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler invoke_handler;
  SetupHook setup;
  WindowEventHandler window_handler;
  FailureHook failure_hook;
  std::unique_ptr<TaskRuntime> runtime;

  mutable std::shared_mutex states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

 private:
  bool handle_framework_command(Invoke& call);
  bool handle_event_command(const std::string& command, Invoke& call);
  bool handle_window_command(const std::string& command, Invoke& call);

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Labels of the windows that exist, for lookups from any thread.
  mutable std::mutex windows_mutex;
  std::set<std::string, std::less<>> windows;

  // Event listeners of the pages (event-loop thread only).
  struct Listener {
    std::string window;
    std::uint64_t id;
    std::string event;
  };
  std::vector<Listener> listeners;

  // Tray icons: ids for lookups from any thread; handlers for the event loop only.
  mutable std::mutex trays_mutex;
  std::set<std::string, std::less<>> trays;
  std::unordered_map<std::string, TrayMenuHandler> tray_handlers;
};

}  // namespace quorrel::framework
