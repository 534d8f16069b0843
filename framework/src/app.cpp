/*
 * Builds and runs the application around one shared AppCore, which holds the configuration, the
 * backend, the created window labels, the page listeners, the tray handlers, the plugins and the
 * managed state. Builder collects the parts, checks them and moves them into a new core; then
 * every plugin initializes and the backend prepares. App::run hands on_ready to the backend loop,
 * and on_ready creates the windows and calls the setup hook. Calls from pages enter through
 * handle_invoke: "plugin:" commands go to the built-in event, window and app commands or to a
 * named plugin, and all others go to the application's invoke handler. WindowHandle, TrayHandle
 * and AppHandle share the core from any thread: changes are posted to the event loop, and reads
 * wait for it for up to ten seconds.
 */
#include "app_core.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "icon.hpp"
#include "quorrel/framework/gtk.hpp"
#include "quorrel/framework/process_end.hpp"

// The process environment, passed unchanged to the program that restart starts.
extern char** environ;

namespace quorrel::framework {

namespace {

// A command with this prefix is "plugin:<plugin>|<command>", for example "plugin:window|show", and
// must be granted to the calling window.
constexpr std::string_view kPluginPrefix = "plugin:";

// Event names reach the page and the listener table; keep them to a plain alphabet.
bool valid_event_name(const std::string& name) {
  // An empty name is refused, and so is any character other than letters, digits and - / : _ . For
  // example "app:ready" passes and "a b" does not.
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Checked by build before the identifier reaches the PathResolver: letters, digits, '-' and '.',
// with no leading dot and no "..". So "com.example.app" passes, while ".app" and "a..b" fail.
bool valid_identifier(const std::string& identifier) {
  if (identifier.empty() || identifier.front() == '.') return false;
  for (char c : identifier) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return identifier.find("..") == std::string::npos;
}

// Gives the body only when it is a JSON object; any other body yields null, which the key lookups
// in handle_event_command treat as every key being absent.
const Json* payload_object(const Invoke& call) {
  const Json* json = std::get_if<Json>(&call.body);
  return json != nullptr && json->is_object() ? json : nullptr;
}

}  // namespace

// ---- AppCore -------------------------------------------------------------------------

AppCore::AppCore(AppConfig c, std::unique_ptr<Backend> b, PathResolver p)
    : config(std::move(c)), backend(std::move(b)), paths(std::move(p)) {}

// %.*s prints the view by its length, because a string_view need not end in a null byte.
void AppCore::report_failure(std::string_view what) const {
  if (failure_hook) {
    failure_hook(what);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  }
}

// Passed to the backend's run as its ready callback. Windows are created in configuration order,
// and a label is recorded only once its window exists, so has_window never finds a window that
// failed. The first failure quits with 101 and skips the remaining windows and the setup hook.
void AppCore::on_ready() {
  for (const WindowConfig& window : config.windows) {
    if (auto created = backend->create_window(window, icon); !created) {
      report_failure("Failed to create window " + window.label + ": " + created.error());
      backend->quit(101);
      return;
    }
    std::lock_guard lock(windows_mutex);
    windows.insert(window.label);
  }
  if (!setup) return;
  AppHandle app = handle();
  Result<void> outcome;
  // Exceptions from the setup hook are turned into an error, so a throwing setup also quits with
  // 101 instead of leaving the backend's callback.
  try {
    outcome = setup(app);
  } catch (const std::exception& e) {
    outcome = error(e.what());
  } catch (...) {
    outcome = error("unknown failure");
  }
  if (!outcome) {
    report_failure("Failed to setup app: " + outcome.error());
    backend->quit(101);
  }
}

void AppCore::handle_invoke(Invoke call) {
  // The handler may move the call away (into a task) before it fails; the failure is
  // still answered through this copy.
  const InvokeResolver resolver = call.resolver;
  // The command name is copied for the same reason as the resolver: the failure report below still
  // needs it after the call was moved away.
  const std::string command = call.command;
  try {
    if (call.command.starts_with(kPluginPrefix)) {
      // The grant is checked against the full command string and the calling window before the
      // command is looked up, so a command that is not granted is refused even when it does not
      // exist.
      if (!config.is_granted(call.window, call.command)) {
        call.resolver.reject(call.command + " not allowed on window " + call.window);
        return;
      }
      if (!handle_framework_command(call)) call.resolver.reject(not_found_text(call.command));
      return;
    }
    // Any command without the prefix goes to the application's handler; a missing handler, or one
    // that returns false, gets the not-found reply.
    AppHandle app(shared_from_this());
    if (!invoke_handler || !invoke_handler(app, call)) call.resolver.reject(not_found_text(call.command));
  } catch (const std::exception& e) {
    report_failure("command " + command + " failed: " + e.what());
    resolver.reject(e.what());
  } catch (...) {
    // Called from the backend's event callbacks, which nothing may leave by an exception.
    report_failure("command " + command + " failed: unknown failure");
    resolver.reject("unknown failure");
  }
}

// Splits at the first '|': "plugin:app|version" gives plugin "app" and command "version". A
// command without '|' returns false, which becomes the not-found reply. The built-in names event,
// window and app are matched before registered plugins, so a plugin of one of those names is never
// reached.
bool AppCore::handle_framework_command(Invoke& call) {
  const std::string rest = call.command.substr(kPluginPrefix.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string::npos) return false;
  const std::string plugin = rest.substr(0, bar);
  const std::string command = rest.substr(bar + 1);
  if (plugin == "event") return handle_event_command(command, call);
  if (plugin == "window") return handle_window_command(command, call);
  if (plugin == "app") {
    if (command == "version") {
      call.resolver.resolve(config.version);
      return true;
    }
    if (command == "name") {
      call.resolver.resolve(config.product_name);
      return true;
    }
    return false;
  }
  AppHandle app = handle();
  // The first registered plugin with a matching name takes the call; its answer decides whether
  // the not-found reply follows.
  for (auto& p : plugins) {
    if (p->name() == plugin) return p->handle(app, call);
  }
  return false;
}

bool AppCore::handle_event_command(const std::string& command, Invoke& call) {
  const Json* args = payload_object(call);
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (args == nullptr) return std::nullopt;
    auto it = args->find(key);
    if (it == args->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Accepts only integers that are not negative: 5 passes, while -1, 2.5 and "5" give nothing.
  auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    if (args == nullptr) return std::nullopt;
    auto it = args->find(key);
    if (it == args->end() || !it->is_number_integer() || (it->is_number_unsigned() ? false : it->get<std::int64_t>() < 0)) {
      return std::nullopt;
    }
    return it->get<std::uint64_t>();
  };
  const auto event = text("event");
  // An invalid or missing event name is rejected here, and true is returned so that the caller
  // does not also send a not-found reply.
  if (command == "listen" || command == "unlisten" || command == "emit") {
    if (!event || !valid_event_name(*event)) {
      call.resolver.reject("invalid event name");
      return true;
    }
  }
  // Each listen adds an entry, even when the same window registers the same id and event again;
  // the handler id is sent back as the reply.
  if (command == "listen") {
    const auto id = number("handler");
    if (!id) {
      call.resolver.reject("listen needs a numeric handler");
      return true;
    }
    listeners.push_back(Listener{call.window, *id, *event});
    call.resolver.resolve(*id);
    return true;
  }
  // Without an eventId, every listener of the calling window for that event is removed; with one,
  // only entries with that id are removed. Listeners of other windows are never touched, and
  // removing nothing still resolves.
  if (command == "unlisten") {
    const auto id = number("eventId");
    std::erase_if(listeners, [&](const Listener& l) { return l.window == call.window && l.event == *event && (!id || l.id == *id); });
    call.resolver.resolve(nullptr);
    return true;
  }
  if (command == "emit") {
    // A missing payload is sent as JSON null. The event goes to every window listening for it,
    // including the sender.
    Json payload = args != nullptr && args->contains("payload") ? (*args)["payload"] : Json();
    emit(*event, std::move(payload), std::nullopt);
    call.resolver.resolve(nullptr);
    return true;
  }
  return false;
}

// Acts on the calling window through the backend directly, and the backend's own answer becomes
// the reply. An unknown operation name returns false and gets the not-found reply.
bool AppCore::handle_window_command(const std::string& command, Invoke& call) {
  static const std::pair<const char*, WindowOp> ops[] = {
      {"show", WindowOp::Show},         {"hide", WindowOp::Hide},         {"minimize", WindowOp::Minimize},
      {"unminimize", WindowOp::Unminimize}, {"set_focus", WindowOp::Focus}, {"close", WindowOp::Close}};
  for (const auto& [name, op] : ops) {
    if (command == name) {
      auto done = backend->window_op(call.window, op);
      if (done) call.resolver.resolve(nullptr);
      else call.resolver.reject(done.error());
      return true;
    }
  }
  return false;
}

void AppCore::handle_window_event(const std::string& label, WindowEvent& event) {
  // The event is passed by reference, so the bookkeeping here runs before the application's
  // handler sees it, and a prevent_close by that handler is seen by the caller once this returns.
  if (event.kind() == WindowEvent::Kind::PageCommitted) {
    // A new page starts without listeners; the old page's ones are gone with it.
    std::erase_if(listeners, [&](const Listener& l) { return l.window == label; });
  }
  // Dropping the label makes has_window, get_window and window_op refuse this window from here on.
  if (event.kind() == WindowEvent::Kind::Destroyed) {
    std::erase_if(listeners, [&](const Listener& l) { return l.window == label; });
    std::lock_guard lock(windows_mutex);
    windows.erase(label);
  }
  if (!window_handler) return;
  WindowHandle window(shared_from_this(), label);
  // Exceptions of the handler are reported and go no further, since this runs inside the backend's
  // event callbacks.
  try {
    window_handler(window, event);
  } catch (const std::exception& e) {
    report_failure(std::string("window event handler failed: ") + e.what());
  } catch (...) {
    report_failure("window event handler failed: unknown failure");
  }
}

// An invalid name is dropped without a word. The posted task holds only a weak pointer, so a
// pending emit does not keep the core alive, and it does nothing once the core is gone.
void AppCore::emit(std::string event, ReplyJson payload, std::optional<std::string> only_window) {
  if (!valid_event_name(event)) return;
  std::weak_ptr<AppCore> weak = weak_from_this();
  backend->post([weak, event = std::move(event), payload = std::move(payload), only_window = std::move(only_window)] {
    auto core = weak.lock();
    if (!core) return;
    // A set, so that a window with several listeners for one event gets a single send_event.
    std::set<std::string> targets;
    for (const Listener& l : core->listeners) {
      if (l.event == event && (!only_window || *only_window == l.window)) targets.insert(l.window);
    }
    for (const std::string& window : targets) core->backend->send_event(window, event, payload);
  });
}

// A choice on an icon without a handler is ignored; exceptions of the handler are reported, not
// passed on.
void AppCore::handle_tray_menu(const std::string& tray_id, const std::string& item_id) {
  auto it = tray_handlers.find(tray_id);
  if (it == tray_handlers.end() || !it->second) return;
  AppHandle app = handle();
  try {
    it->second(app, TrayMenuEvent{tray_id, item_id});
  } catch (const std::exception& e) {
    report_failure(std::string("tray menu handler failed: ") + e.what());
  } catch (...) {
    report_failure("tray menu handler failed: unknown failure");
  }
}

// Runs the reader at once on the loop thread, because waiting there for a posted task would block
// the very loop that must run it. On any other thread the task is posted and waited for for up to
// ten seconds; after a timeout the caller gets an error, but the task may still run later.
template <class T>
Result<T> AppCore::on_loop(std::function<Result<T>()> read) {
  if (backend->on_loop_thread()) return read();
  // The task may run after a caller that gave up waiting has gone: it keeps what it needs.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  backend->post([self = shared_from_this(), promise, read = std::move(read)] { promise->set_value(read()); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return error("event loop not answering");
  return future.get();
}

bool AppCore::has_tray(std::string_view id) const {
  std::lock_guard lock(trays_mutex);
  return trays.find(id) != trays.end();
}

// Checked before anything is posted: a non-empty id, and an RGBA picture of width × height × 4
// bytes, so a 16×16 icon needs exactly 1024 bytes.
Result<void> AppCore::add_tray(TrayIconConfig tray) {
  if (tray.id.empty()) return error("tray icon needs an id");
  if (tray.icon.width == 0 || tray.icon.height == 0 ||
      tray.icon.rgba.size() != std::size_t{tray.icon.width} * tray.icon.height * 4) {
    return error("tray icon " + tray.id + " has no usable picture");
  }
  auto shared = std::make_shared<TrayIconConfig>(std::move(tray));
  // The duplicate check and the creation both run on the loop, so two adds of one id cannot both
  // pass. The handler and the id are recorded only after the backend created the icon.
  return on_loop<void>([self = shared_from_this(), shared]() -> Result<void> {
    if (self->has_tray(shared->id)) return error("tray icon " + shared->id + " exists");
    if (auto created = self->backend->create_tray(*shared); !created) return created;
    self->tray_handlers[shared->id] = std::move(shared->on_menu_event);
    std::lock_guard lock(self->trays_mutex);
    self->trays.insert(shared->id);
    return {};
  });
}

// The icon's existence is checked when the call is made. Off the loop, the change is posted and
// its result is discarded, so the caller gets success even if the backend fails later; on the
// loop, the backend's result is returned.
Result<void> AppCore::tray_op(const std::string& id, std::function<Result<void>(Backend&)> op) {
  if (!has_tray(id)) return error("tray icon " + id + " not found");
  if (backend->on_loop_thread()) return op(*backend);
  std::weak_ptr<AppCore> weak = weak_from_this();
  backend->post([weak, op = std::move(op)] {
    if (auto core = weak.lock()) (void)op(*core->backend);
  });
  return {};
}

Result<TrayState> AppCore::tray_state(const std::string& id) {
  return on_loop<TrayState>([self = shared_from_this(), id]() -> Result<TrayState> {
    auto state = self->backend->tray_state(id);
    if (!state) return error("tray icon " + id + " not found");
    return *state;
  });
}

// The window labels are guarded by a mutex because handles on any thread query them, while the
// loop changes them.
bool AppCore::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex);
  return windows.find(label) != windows.end();
}

std::vector<std::string> AppCore::labels() const {
  std::lock_guard lock(windows_mutex);
  return {windows.begin(), windows.end()};
}

// Same pattern as tray_op: refused at once for an unknown label, and otherwise posted without its
// result unless already on the loop.
Result<void> AppCore::window_op(const std::string& label, WindowOp op) {
  if (!has_window(label)) return error("window " + label + " not found");
  if (backend->on_loop_thread()) return backend->window_op(label, op);
  std::weak_ptr<AppCore> weak = weak_from_this();
  backend->post([weak, label, op] {
    if (auto core = weak.lock()) (void)core->backend->window_op(label, op);
  });
  return {};
}

// Waits for the loop just as on_loop does, for up to ten seconds, and on the loop thread reads at
// once.
Result<WindowState> AppCore::window_state(const std::string& label) {
  // The reader may run after a caller that gave up waiting has gone: it keeps the core.
  auto read = [self = shared_from_this(), label]() -> Result<WindowState> {
    auto state = self->backend->window_state(label);
    if (!state) return error("window " + label + " not found");
    return *state;
  };
  if (backend->on_loop_thread()) return read();
  auto promise = std::make_shared<std::promise<Result<WindowState>>>();
  auto future = promise->get_future();
  backend->post([promise, read] { promise->set_value(read()); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return error("event loop not answering");
  return future.get();
}

// On the loop thread the task runs before this returns; from any other thread it is queued.
void AppCore::run_on_main_thread(std::function<void()> task) {
  if (backend->on_loop_thread()) {
    task();
  } else {
    backend->post(std::move(task));
  }
}

// ---- WindowHandle --------------------------------------------------------------------

WindowHandle::WindowHandle(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

Result<void> WindowHandle::op(WindowOp op) const { return core_->window_op(label_, op); }
Result<void> WindowHandle::show() const { return op(WindowOp::Show); }
Result<void> WindowHandle::hide() const { return op(WindowOp::Hide); }
Result<void> WindowHandle::unminimize() const { return op(WindowOp::Unminimize); }
Result<void> WindowHandle::minimize() const { return op(WindowOp::Minimize); }
Result<void> WindowHandle::set_focus() const { return op(WindowOp::Focus); }
Result<void> WindowHandle::close() const { return op(WindowOp::Close); }
Result<WindowState> WindowHandle::state() const { return core_->window_state(label_); }
// Goes through state, so it waits for the loop in the same way, and passes the same errors on.
Result<bool> WindowHandle::is_visible() const {
  auto current = state();
  if (!current) return std::unexpected(current.error());
  return current->visible;
}
// The window's own label limits delivery to its own listeners.
void WindowHandle::emit(std::string event, ReplyJson payload) const { core_->emit(std::move(event), std::move(payload), label_); }
AppHandle WindowHandle::app_handle() const { return AppHandle(core_); }

// ---- TrayHandle ----------------------------------------------------------------------

TrayHandle::TrayHandle(std::shared_ptr<AppCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}

Result<void> TrayHandle::set_menu(Menu menu) const {
  return core_->tray_op(id_, [id = id_, menu = std::move(menu)](Backend& b) { return b.set_tray_menu(id, menu); });
}
Result<void> TrayHandle::set_tooltip(std::string tooltip) const {
  return core_->tray_op(id_, [id = id_, tooltip = std::move(tooltip)](Backend& b) { return b.set_tray_tooltip(id, tooltip); });
}
Result<TrayState> TrayHandle::state() const { return core_->tray_state(id_); }

// ---- AppHandle -----------------------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

// The first state of a type stays: a second one for the same type returns false and leaves the
// first in place. Writers take the lock exclusively and readers share it.
bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) const {
  std::unique_lock lock(core_->states_mutex);
  return core_->states.emplace(type, std::move(state)).second;
}

// Gives null for a type that was never registered.
std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  std::shared_lock lock(core_->states_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  if (!core_->has_window(label)) return std::nullopt;
  return WindowHandle(core_, std::string(label));
}

std::vector<WindowHandle> AppHandle::windows() const {
  std::vector<WindowHandle> all;
  for (auto& label : core_->labels()) all.emplace_back(core_, label);
  return all;
}

void AppHandle::emit(std::string event, ReplyJson payload) const { core_->emit(std::move(event), std::move(payload), std::nullopt); }
const PathResolver& AppHandle::path() const { return core_->paths; }
const AppConfig& AppHandle::config() const { return core_->config; }
const std::optional<Icon>& AppHandle::default_window_icon() const { return core_->icon; }
Result<void> AppHandle::spawn(std::function<void()> task) const { return core_->runtime->spawn(std::move(task)); }
void AppHandle::run_on_main_thread(std::function<void()> task) const { core_->run_on_main_thread(std::move(task)); }
void AppHandle::exit(int code) const { core_->backend->quit(code); }

// Each plugin releases what it holds before the new process starts, so the new process does not
// find it taken.
void AppHandle::restart() const {
  for (auto& plugin : core_->plugins) plugin->release();
  std::vector<std::string> args = process_arguments();
  const std::string exe = executable_path().string();
  // Without known arguments, the program path is used as argv[0].
  if (args.empty()) args.push_back(exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // A failed start is only reported: this process ends with 0 either way.
  if (posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    core_->report_failure("restart failed: cannot start " + exe);
  }
  end_process(0);
}

// An empty window name picks the first label the core lists, and stays empty when there is no
// window. Once the core is gone, done is never called. pick_file below follows the same steps.
void AppHandle::confirm(std::string_view window, ConfirmRequest request, std::function<void(bool)> done) const {
  std::weak_ptr<AppCore> weak = core_;
  std::string label(window);
  core_->run_on_main_thread([weak, label, request = std::move(request), done = std::move(done)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    if (label.empty()) {
      auto all = core->labels();
      if (!all.empty()) label = all.front();
    }
    core->backend->confirm(label, request, std::move(done));
  });
}

void AppHandle::pick_file(std::string_view window, FileDialogRequest request, Backend::FilePicked done) const {
  std::weak_ptr<AppCore> weak = core_;
  std::string label(window);
  core_->run_on_main_thread([weak, label, request = std::move(request), done = std::move(done)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    if (label.empty()) {
      auto all = core->labels();
      if (!all.empty()) label = all.front();
    }
    core->backend->pick_file(label, request, std::move(done));
  });
}

Result<void> AppHandle::add_tray_icon(TrayIconConfig tray) const { return core_->add_tray(std::move(tray)); }

std::optional<TrayHandle> AppHandle::tray_by_id(std::string_view id) const {
  if (!core_->has_tray(id)) return std::nullopt;
  return TrayHandle(core_, std::string(id));
}

// ---- App -----------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return AppHandle(core_); }

// The ready callback keeps its own copy of the core, which keeps it alive for as long as the loop
// runs; the backend's exit code is returned.
int App::run_return() {
  std::shared_ptr<AppCore> core = core_;
  return core->backend->run([core] { core->on_ready(); });
}

void App::run() {
  end_process(run_return());
}

// ---- Builder -------------------------------------------------------------------------

struct Builder::Parts {
  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  InvokeHandler invoke_handler;
  SetupHook setup;
  WindowEventHandler window_handler;
  FailureHook failure_hook;
  std::function<void()> runtime_thread_start;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  parts_->backend = std::move(backend);
  return *this;
}
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  parts_->states.emplace_back(type, std::move(state));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_failure(FailureHook hook) {
  parts_->failure_hook = std::move(hook);
  return *this;
}
Builder& Builder::on_runtime_thread_start(std::function<void()> hook) {
  parts_->runtime_thread_start = std::move(hook);
  return *this;
}

// The steps run in order, and the first failure ends the build: the identifier is checked, the
// backend is chosen (GTK when none was given), the core is made, and states are moved in. Then the
// task runtime, the icon and the plugins are set up, and the backend prepares.
Result<App> Builder::build(AppConfig config) {
  if (!valid_identifier(config.identifier)) return error("invalid application identifier: " + config.identifier);
  std::unique_ptr<Backend> backend = parts_->backend ? std::move(parts_->backend) : default_backend();
  if (!backend) return error("no window backend available");

  PathResolver paths(config.identifier, executable_dir());
  auto core = std::make_shared<AppCore>(std::move(config), std::move(backend), std::move(paths));
  core->invoke_handler = std::move(parts_->invoke_handler);
  core->setup = std::move(parts_->setup);
  core->window_handler = std::move(parts_->window_handler);
  core->failure_hook = std::move(parts_->failure_hook);
  for (auto& [type, state] : parts_->states) {
    // Builder::manage_erased accepts any number of entries, but a type given twice ends the build
    // here.
    if (!core->states.emplace(type, std::move(state)).second) {
      return error(std::string("state registered twice: ") + type.name());
    }
  }
  TaskRuntime::Options options;
  options.on_thread_start = std::move(parts_->runtime_thread_start);
  std::weak_ptr<AppCore> weak = core;
  // The runtime belongs to the core, so its failure hook holds only a weak pointer; a strong one
  // would make the core keep itself alive.
  options.on_failure = [weak](std::string_view what) {
    if (auto c = weak.lock()) c->report_failure(what);
  };
  core->runtime = std::make_unique<TaskRuntime>(std::move(options));

  // The default icon is optional: a PNG that cannot be decoded leaves it empty, with only a
  // warning.
  if (!core->config.icon_png.empty()) {
    if (auto icon = decode_png_icon(core->config.icon_png)) {
      core->icon = std::move(*icon);
    } else {
      std::fprintf(stderr, "warning: no default window icon: %s\n", icon.error().c_str());
    }
  }

  core->plugins = std::move(parts_->plugins);
  AppHandle app(core);
  // In registration order; the single-instance plugin may end a second start here.
  for (auto& plugin : core->plugins) {
    // The first plugin that fails stops the build; its error is prefixed with the plugin's name,
    // and later plugins are not initialized.
    if (auto ready = plugin->initialize(app); !ready) return error(plugin->name() + ": " + ready.error());
  }
  if (auto prepared = core->backend->prepare(core->config, *core); !prepared) return std::unexpected(prepared.error());
  return App(core);
}

std::unique_ptr<Backend> default_backend() { return make_gtk_backend(); }

}  // namespace quorrel::framework
