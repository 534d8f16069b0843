#pragma once
// A backend without a display, for tests: windows are records, a page is the test
// itself (it calls commands directly and reads the events sent to it), the
// confirmation dialog answers what the test scripted, tray icons are records whose menu
// entries the test chooses, and the file dialog stays open until the test answers it (or
// answers at once what the test queued).
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "quorrel/framework/backend.hpp"

namespace quorrel::framework {

struct SentEvent {
  std::string window;
  std::string event;
  ReplyJson payload;
};

class HeadlessBackend final : public Backend {
 public:
  // The test keeps this view while the application owns the backend.
  struct Control;

  HeadlessBackend();
  ~HeadlessBackend() override;

  std::shared_ptr<Control> control() const { return control_; }

  Result<void> prepare(const AppConfig& config, BackendHost& host) override;
  int run(std::function<void()> on_ready) override;
  void post(std::function<void()> task) override;
  bool on_loop_thread() const override;
  void quit(int code) override;
  Result<void> create_window(const WindowConfig& window, const std::optional<Icon>& icon) override;
  Result<void> window_op(std::string_view label, WindowOp op) override;
  std::optional<WindowState> window_state(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  void send_event(std::string_view label, const std::string& event, const ReplyJson& payload) override;
  void confirm(std::string_view label, const ConfirmRequest& request, std::function<void(bool)> done) override;
  Result<void> create_tray(const TrayIconConfig& tray) override;
  Result<void> set_tray_menu(std::string_view id, const Menu& menu) override;
  Result<void> set_tray_tooltip(std::string_view id, const std::string& tooltip) override;
  std::optional<TrayState> tray_state(std::string_view id) override;
  void pick_file(std::string_view window, const FileDialogRequest& request, FilePicked done) override;

 private:
  std::shared_ptr<Control> control_;
};

struct HeadlessBackend::Control {
  // Waits until the set-up step has run (or the loop ended); answers whether it ran.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A call from the page of the window, as the bridge makes it.
  std::future<InvokeResponse> invoke(std::string window, std::string command, InvokeBody body = Json::object());
  // The user asks to close the window; answers whether the window stayed open.
  bool request_close(std::string window);
  std::optional<WindowState> window(std::string label);
  std::vector<SentEvent> sent_events();
  void answer_confirm(bool answer);
  std::vector<ConfirmRequest> confirm_requests();
  // Operations carried out on windows, in order ("show main", "focus main", ...).
  std::vector<std::string> window_log();
  // Runs a task on the loop thread and waits for it.
  void run_on_loop(std::function<void()> task);

  std::optional<TrayState> tray(std::string id);
  // The picture the icon was created with.
  std::optional<Icon> tray_picture(std::string id);
  // The user chooses an entry of the icon's menu; answers whether the menu holds an
  // enabled entry of that id (only then the handler runs).
  bool choose_tray_entry(std::string tray_id, std::string item_id);

  // The next file dialog answers this at once instead of staying open.
  void queue_file_answer(std::optional<std::filesystem::path> file);
  // Waits until a file dialog is open; answers whether one is.
  bool wait_file_dialog(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes the open file dialog with this answer; answers whether one was open.
  bool answer_file_dialog(std::optional<std::filesystem::path> file);
  std::vector<FileDialogRequest> file_dialog_requests();

  // Internal state, guarded by mutex.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::optional<int> exit_code;
  bool ready = false;
  bool loop_ended = false;
  std::thread::id loop_thread;
  BackendHost* host = nullptr;
  std::map<std::string, WindowState, std::less<>> windows;
  std::vector<SentEvent> events;
  std::vector<std::string> log;
  bool confirm_answer = false;
  std::vector<ConfirmRequest> confirms;
  std::function<void(std::function<void()>)> post;
  struct TrayRecord {
    TrayState state;
    Icon icon;
  };
  std::map<std::string, TrayRecord, std::less<>> trays;
  std::deque<std::optional<std::filesystem::path>> queued_files;
  std::vector<FileDialogRequest> file_requests;
  Backend::FilePicked open_dialog;
};

}  // namespace quorrel::framework
