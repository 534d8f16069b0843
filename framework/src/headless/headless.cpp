/*
 * Stands in for a windowing backend with no real windows: an event loop of posted tasks on the
 * thread that calls run, plus in-memory records of windows, trays, sent events, confirm requests
 * and file dialogs. The backend methods and the Control methods share one Control object, whose
 * mutex guards these records. Host callbacks and posted tasks run with the mutex released.
 * Control's queries and actions go through run_on_loop, so they act on the loop thread after
 * everything posted before them. prepare must set the host before any host callback can run, and
 * run serves tasks until quit has set an exit code and the queue is empty.
 */
#include "quorrel/framework/headless.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quorrel::framework {

namespace {
// Gives the word written to the window log for each operation; "?" is returned only for a value
// outside the enumeration.
const char* op_name(WindowOp op) {
  switch (op) {
    case WindowOp::Show: return "show";
    case WindowOp::Hide: return "hide";
    case WindowOp::Unminimize: return "unminimize";
    case WindowOp::Minimize: return "minimize";
    case WindowOp::Focus: return "focus";
    case WindowOp::Close: return "close";
  }
  return "?";
}
}  // namespace

// The closure captures a weak pointer because it is stored inside the Control it refers to, and a
// strong one would keep that Control alive forever. Once the Control is gone, a posted task is
// silently dropped.
HeadlessBackend::HeadlessBackend() : control_(std::make_shared<Control>()) {
  std::weak_ptr<Control> weak = control_;
  control_->post = [weak](std::function<void()> task) {
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->mutex);
      c->tasks.push_back(std::move(task));
      c->wake.notify_all();
    }
  };
}

HeadlessBackend::~HeadlessBackend() = default;

Result<void> HeadlessBackend::prepare(const AppConfig&, BackendHost& host) {
  control_->host = &host;
  return {};
}

int HeadlessBackend::run(std::function<void()> on_ready) {
  Control& c = *control_;
  {
    // Recorded before on_ready runs, so on_loop_thread answers true for code called from on_ready.
    std::lock_guard lock(c.mutex);
    c.loop_thread = std::this_thread::get_id();
  }
  on_ready();
  {
    // ready is set only after on_ready returns, so wait_ready callers know that the startup work
    // has finished.
    std::lock_guard lock(c.mutex);
    c.ready = true;
    c.wake.notify_all();
  }
  std::unique_lock lock(c.mutex);
  for (;;) {
    // The loop ends only when an exit code is set and the queue is empty, so tasks already queued
    // when quit is called still run first.
    c.wake.wait(lock, [&] { return c.exit_code.has_value() || !c.tasks.empty(); });
    if (c.tasks.empty()) break;
    auto task = std::move(c.tasks.front());
    c.tasks.pop_front();
    // Tasks run without the lock, since they may post, query or call back into the backend, and
    // each of these takes it.
    lock.unlock();
    task();
    // The task is destroyed before relocking, so anything its captures do on destruction also runs
    // without the lock.
    task = nullptr;
    lock.lock();
  }
  // From now on run_on_loop runs tasks on the caller's thread, and the notify wakes wait_ready.
  c.loop_ended = true;
  c.loop_thread = {};
  c.wake.notify_all();
  // A dialog still open goes away unanswered with the loop.
  Backend::FilePicked dropped = std::move(c.open_dialog);
  c.open_dialog = nullptr;
  // The dropped callback is destroyed with the lock released, for the same reason a finished task
  // is.
  lock.unlock();
  dropped = nullptr;
  lock.lock();
  // exit_code is always set here: the loop breaks only after the wait's predicate held with no
  // tasks queued.
  return *c.exit_code;
}

void HeadlessBackend::post(std::function<void()> task) { control_->post(std::move(task)); }

bool HeadlessBackend::on_loop_thread() const {
  std::lock_guard lock(control_->mutex);
  return control_->loop_thread == std::this_thread::get_id();
}

void HeadlessBackend::quit(int code) {
  std::lock_guard lock(control_->mutex);
  // Only the first code is kept; a later quit only wakes the loop again.
  if (!control_->exit_code) control_->exit_code = code;
  control_->wake.notify_all();
}

Result<void> HeadlessBackend::create_window(const WindowConfig& window, const std::optional<Icon>&) {
  std::lock_guard lock(control_->mutex);
  // A label already present is rejected and the existing record is left unchanged.
  if (control_->windows.contains(window.label)) return error("window " + window.label + " exists");
  WindowState state;
  state.label = window.label;
  state.title = window.title;
  state.visible = window.visible;
  state.inner_size = window.inner_size;
  state.min_inner_size = window.min_inner_size;
  state.max_inner_size = window.max_inner_size;
  state.resizable = window.resizable;
  state.loaded_url = window.url;
  control_->windows.emplace(window.label, state);
  control_->log.push_back("create " + window.label);
  return {};
}

Result<void> HeadlessBackend::window_op(std::string_view label, WindowOp op) {
  bool closed = false;
  {
    std::lock_guard lock(control_->mutex);
    auto it = control_->windows.find(label);
    if (it == control_->windows.end()) return error("window " + std::string(label) + " not found");
    WindowState& w = it->second;
    // Every operation on a found window is logged, Close included, even when the handler then
    // keeps the window.
    control_->log.push_back(std::string(op_name(op)) + " " + std::string(label));
    switch (op) {
      case WindowOp::Show: w.visible = true; break;
      case WindowOp::Hide: w.visible = false; w.focused = false; break;
      case WindowOp::Minimize: w.minimized = true; w.focused = false; break;
      case WindowOp::Unminimize: w.minimized = false; break;
      // Focus is granted only to a visible, unminimized window. For example, focusing a minimized
      // window leaves focused false, and a later Unminimize does not restore it.
      case WindowOp::Focus: w.focused = w.visible && !w.minimized; break;
      case WindowOp::Close: closed = true; break;
    }
  }
  // The handlers run after the lock is released, as they may call back into the backend; host must
  // already have been set by prepare.
  if (closed) {
    // A programmatic close asks like the user does, so the handler can keep the window.
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    control_->host->handle_window_event(std::string(label), event);
    if (!event.close_prevented()) {
      {
        std::lock_guard lock(control_->mutex);
        control_->windows.erase(std::string(label));
      }
      WindowEvent destroyed(WindowEvent::Kind::Destroyed);
      control_->host->handle_window_event(std::string(label), destroyed);
    }
  }
  return {};
}

std::optional<WindowState> HeadlessBackend::window_state(std::string_view label) {
  std::lock_guard lock(control_->mutex);
  auto it = control_->windows.find(label);
  if (it == control_->windows.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessBackend::window_labels() {
  std::lock_guard lock(control_->mutex);
  std::vector<std::string> labels;
  for (auto& [label, state] : control_->windows) labels.push_back(label);
  return labels;
}

void HeadlessBackend::send_event(std::string_view label, const std::string& event, const ReplyJson& payload) {
  std::lock_guard lock(control_->mutex);
  // Events are only recorded for sent_events to read; nothing is delivered to any window.
  control_->events.push_back(SentEvent{std::string(label), event, payload});
}

// Answered at once, on the calling thread, with whatever answer_confirm last stored.
void HeadlessBackend::confirm(std::string_view, const ConfirmRequest& request, std::function<void(bool)> done) {
  bool answer = false;
  {
    std::lock_guard lock(control_->mutex);
    control_->confirms.push_back(request);
    answer = control_->confirm_answer;
  }
  done(answer);
}

Result<void> HeadlessBackend::create_tray(const TrayIconConfig& tray) {
  std::lock_guard lock(control_->mutex);
  if (control_->trays.contains(tray.id)) return error("tray icon " + tray.id + " exists");
  Control::TrayRecord record;
  record.state = TrayState{tray.id, tray.tooltip, tray.menu, true};
  record.icon = tray.icon;
  control_->trays.emplace(tray.id, std::move(record));
  return {};
}

Result<void> HeadlessBackend::set_tray_menu(std::string_view id, const Menu& menu) {
  std::lock_guard lock(control_->mutex);
  auto it = control_->trays.find(id);
  if (it == control_->trays.end()) return error("tray icon " + std::string(id) + " not found");
  it->second.state.menu = menu;
  return {};
}

Result<void> HeadlessBackend::set_tray_tooltip(std::string_view id, const std::string& tooltip) {
  std::lock_guard lock(control_->mutex);
  auto it = control_->trays.find(id);
  if (it == control_->trays.end()) return error("tray icon " + std::string(id) + " not found");
  it->second.state.tooltip = tooltip;
  return {};
}

std::optional<TrayState> HeadlessBackend::tray_state(std::string_view id) {
  std::lock_guard lock(control_->mutex);
  auto it = control_->trays.find(id);
  if (it == control_->trays.end()) return std::nullopt;
  return it->second.state;
}

void HeadlessBackend::pick_file(std::string_view, const FileDialogRequest& request, FilePicked done) {
  std::optional<std::optional<std::filesystem::path>> answer;
  FilePicked replaced;
  {
    std::lock_guard lock(control_->mutex);
    control_->file_requests.push_back(request);
    // Queued answers are used first in, first out. With two answers queued, the first two requests
    // are answered at once, and a third stays open until answer_file_dialog or a later request
    // replaces it.
    if (!control_->queued_files.empty()) {
      answer = std::move(control_->queued_files.front());
      control_->queued_files.pop_front();
    } else {
      // One dialog at a time, as a modal dialog is: an earlier one still open is cancelled.
      replaced = std::exchange(control_->open_dialog, std::move(done));
      // Wakes wait_file_dialog callers.
      control_->wake.notify_all();
    }
  }
  // Both callbacks run after the lock is released, since they may call back into the backend.
  if (replaced) replaced(std::nullopt);
  if (answer) done(std::move(*answer));
}

// ---- Control -------------------------------------------------------------------------

std::optional<TrayState> HeadlessBackend::Control::tray(std::string id) {
  std::optional<TrayState> state;
  // Like the other Control queries, this runs through run_on_loop, so the state it reads includes
  // the effects of calls posted earlier.
  run_on_loop([&] {
    std::lock_guard lock(mutex);
    if (auto it = trays.find(id); it != trays.end()) state = it->second.state;
  });
  return state;
}

std::optional<Icon> HeadlessBackend::Control::tray_picture(std::string id) {
  std::optional<Icon> icon;
  run_on_loop([&] {
    std::lock_guard lock(mutex);
    if (auto it = trays.find(id); it != trays.end()) icon = it->second.icon;
  });
  return icon;
}

bool HeadlessBackend::Control::choose_tray_entry(std::string tray_id, std::string item_id) {
  bool chosen = false;
  run_on_loop([&] {
    {
      std::lock_guard lock(mutex);
      auto it = trays.find(tray_id);
      if (it == trays.end()) return;
      // Only an enabled Entry whose id matches exactly counts. Any other item leaves chosen false,
      // and nothing reaches the host.
      for (const MenuItem& item : it->second.state.menu.items()) {
        if (item.kind == MenuItem::Kind::Entry && item.id == item_id && item.enabled) chosen = true;
      }
    }
    // The host is called on the loop thread with the lock released.
    if (chosen) host->handle_tray_menu(tray_id, item_id);
  });
  return chosen;
}

void HeadlessBackend::Control::queue_file_answer(std::optional<std::filesystem::path> file) {
  std::lock_guard lock(mutex);
  queued_files.push_back(std::move(file));
}

bool HeadlessBackend::Control::wait_file_dialog(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  // Returns true as soon as a dialog is open and false if none opens within the timeout. It does
  // not take the dialog.
  return wake.wait_for(lock, timeout, [&] { return static_cast<bool>(open_dialog); });
}

bool HeadlessBackend::Control::answer_file_dialog(std::optional<std::filesystem::path> file) {
  bool answered = false;
  run_on_loop([&] {
    FilePicked done;
    {
      std::lock_guard lock(mutex);
      // The dialog is taken out under the lock and called outside it, so a second answer finds
      // nothing and returns false.
      done = std::exchange(open_dialog, nullptr);
    }
    if (done) {
      done(std::move(file));
      answered = true;
    }
  });
  return answered;
}

std::vector<FileDialogRequest> HeadlessBackend::Control::file_dialog_requests() {
  std::vector<FileDialogRequest> copy;
  run_on_loop([&] {
    std::lock_guard lock(mutex);
    copy = file_requests;
  });
  return copy;
}

bool HeadlessBackend::Control::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  // Gives false after a timeout, or when the loop ended without ready being set.
  wake.wait_for(lock, timeout, [&] { return ready || loop_ended; });
  return ready;
}

std::future<InvokeResponse> HeadlessBackend::Control::invoke(std::string window, std::string command, InvokeBody body) {
  // The call is posted rather than run through run_on_loop, so invoke returns without waiting. The
  // future is fulfilled whenever the host resolves the call, which may be in a later task. The
  // promise is shared so that the resolver can keep it alive.
  auto promise = std::make_shared<std::promise<InvokeResponse>>();
  auto future = promise->get_future();
  post([this, promise, window = std::move(window), command = std::move(command), body = std::move(body)]() mutable {
    InvokeResolver resolver([promise](InvokeResponse response) { promise->set_value(std::move(response)); });
    host->handle_invoke(Invoke{std::move(command), std::move(body), std::move(resolver), std::move(window)});
  });
  return future;
}

bool HeadlessBackend::Control::request_close(std::string window) {
  bool prevented = false;
  // Follows the same close sequence as window_op's Close, but it writes no log entry and reports
  // no error for an unknown window. Returns true when the handler prevented the close.
  run_on_loop([&] {
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    host->handle_window_event(window, event);
    prevented = event.close_prevented();
    if (!prevented) {
      {
        std::lock_guard lock(mutex);
        windows.erase(window);
      }
      WindowEvent destroyed(WindowEvent::Kind::Destroyed);
      host->handle_window_event(window, destroyed);
    }
  });
  return prevented;
}

std::optional<WindowState> HeadlessBackend::Control::window(std::string label) {
  std::optional<WindowState> state;
  run_on_loop([&] {
    std::lock_guard lock(mutex);
    if (auto it = windows.find(label); it != windows.end()) state = it->second;
  });
  return state;
}

std::vector<SentEvent> HeadlessBackend::Control::sent_events() {
  std::vector<SentEvent> copy;
  run_on_loop([&] {
    std::lock_guard lock(mutex);
    copy = events;
  });
  return copy;
}

void HeadlessBackend::Control::answer_confirm(bool answer) {
  std::lock_guard lock(mutex);
  confirm_answer = answer;
}

std::vector<ConfirmRequest> HeadlessBackend::Control::confirm_requests() {
  std::vector<ConfirmRequest> copy;
  run_on_loop([&] {
    std::lock_guard lock(mutex);
    copy = confirms;
  });
  return copy;
}

std::vector<std::string> HeadlessBackend::Control::window_log() {
  std::vector<std::string> copy;
  run_on_loop([&] {
    std::lock_guard lock(mutex);
    copy = log;
  });
  return copy;
}

// Must not be called from the loop thread: the posted task would wait behind the caller, and the
// wait would end in abort.
void HeadlessBackend::Control::run_on_loop(std::function<void()> task) {
  // Queued behind everything posted before, so a reader sees the effects of earlier calls.
  bool ended = false;
  {
    std::lock_guard lock(mutex);
    ended = loop_ended;
  }
  // The loop is gone: run here, without the lock, which the task may take itself.
  if (ended) {
    task();
    return;
  }
  // The promise is shared so that the posted closure and this caller both hold it.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  post([task = std::move(task), done] {
    task();
    done->set_value();
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The task still refers to the caller's locals: it must not run after we return.
    std::fputs("headless backend: the event loop did not run a task within 10 s\n", stderr);
    std::abort();
  }
}

}  // namespace quorrel::framework
