#pragma once
// What a windowing backend (GTK here, a system web view on Windows, none in tests)
// provides to the framework. All window calls and all calls into the host are made on
// the event-loop thread; post, quit and on_loop_thread may be called from any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorrel/framework/config.hpp"
#include "quorrel/framework/invoke.hpp"
#include "quorrel/framework/result.hpp"
#include "quorrel/framework/tray.hpp"
#include "quorrel/framework/window.hpp"

namespace quorrel::framework {

struct ConfirmRequest {
  std::string message;
  std::string title;
  std::string ok_label = "Ok";
  std::string cancel_label = "Cancel";
};

// The framework side the backend reports to (event-loop thread only).
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // A call from a window's page, already checked to come from the embedded front end.
  virtual void handle_invoke(Invoke call) = 0;
  virtual void handle_window_event(const std::string& label, WindowEvent& event) = 0;
  // The user chose an entry of a tray icon's menu.
  virtual void handle_tray_menu(const std::string& tray_id, const std::string& item_id) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // While the application is built, before the loop runs.
  virtual Result<void> prepare(const AppConfig& config, BackendHost& host) = 0;
  // Runs the loop on the calling thread until quit; calls on_ready once inside it.
  // Answers the exit code given to quit.
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_loop_thread() const = 0;
  virtual void quit(int code) = 0;

  virtual Result<void> create_window(const WindowConfig& window, const std::optional<Icon>& icon) = 0;
  virtual Result<void> window_op(std::string_view label, WindowOp op) = 0;
  virtual std::optional<WindowState> window_state(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  // Delivers an event to the page of one window, as data.
  virtual void send_event(std::string_view label, const std::string& event, const ReplyJson& payload) = 0;
  virtual void confirm(std::string_view label, const ConfirmRequest& request, std::function<void(bool)> done) = 0;

  // Tray icons by id; the icon's menu handler stays with the host.
  virtual Result<void> create_tray(const TrayIconConfig& tray) = 0;
  virtual Result<void> set_tray_menu(std::string_view id, const Menu& menu) = 0;
  virtual Result<void> set_tray_tooltip(std::string_view id, const std::string& tooltip) = 0;
  virtual std::optional<TrayState> tray_state(std::string_view id) = 0;

  // Opens a dialog that picks one file, over the window when it is shown. `done` runs once
  // on the event-loop thread with the file, or none when the user cancelled.
  using FilePicked = std::function<void(std::optional<std::filesystem::path>)>;
  virtual void pick_file(std::string_view window, const FileDialogRequest& request, FilePicked done) = 0;
};

}  // namespace quorrel::framework
