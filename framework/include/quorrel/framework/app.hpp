#pragma once
// The application: built from a Builder (plugins, shared states, handlers, the
// configuration), run on the main thread, and reached from anywhere through copies of
// its AppHandle.
//
// Start-up order: plugins are initialised in the order they were registered while the
// application is built (the single-instance plugin may end a second process there,
// before any window exists); when the event loop is ready the configured windows are
// created (hidden where the configuration says so), then the set-up step runs on the
// main thread. A failed set-up step ends the program through the failure hook.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "quorrel/framework/backend.hpp"
#include "quorrel/framework/config.hpp"
#include "quorrel/framework/invoke.hpp"
#include "quorrel/framework/paths.hpp"
#include "quorrel/framework/result.hpp"
#include "quorrel/framework/runtime.hpp"
#include "quorrel/framework/tray.hpp"
#include "quorrel/framework/window.hpp"

namespace quorrel::framework {

class Plugin;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core);

  // Shared states, registered once and looked up by type from any thread.
  template <class T, class... Args>
  bool manage(Args&&... args) const {
    return manage_erased(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T>
  bool manage_shared(std::shared_ptr<T> state) const {
    return manage_erased(typeid(T), std::move(state));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)).get());
  }
  // Throws std::logic_error when no state of that type is registered.
  template <class T>
  T& state() const {
    if (T* s = try_state<T>()) return *s;
    throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
  }

  std::optional<WindowHandle> get_window(std::string_view label) const;
  std::vector<WindowHandle> windows() const;

  // To every window whose page listens to the event.
  // The payload keeps its members in the order they were written.
  void emit(std::string event, ReplyJson payload) const;

  const PathResolver& path() const;
  const AppConfig& config() const;
  const std::optional<Icon>& default_window_icon() const;

  // Runs a detached task on the asynchronous runtime, or answers why it will not run (the
  // task is then dropped unrun).
  Result<void> spawn(std::function<void()> task) const;
  // Runs on the event-loop thread (at once when called there).
  void run_on_main_thread(std::function<void()> task) const;

  // Ends the event loop; the program ends with the code.
  void exit(int code) const;
  // Ends this process in an orderly way and starts the program again with the same
  // arguments. Does not return.
  [[noreturn]] void restart() const;

  // Shows a yes/no question over a window (the first one when the label is empty);
  // done runs on the event-loop thread with the answer.
  void confirm(std::string_view window, ConfirmRequest request, std::function<void(bool)> done) const;

  // Opens the file dialog over a window (the first one when the label is empty); done runs
  // once on the event-loop thread with the chosen file, or none when it was cancelled.
  void pick_file(std::string_view window, FileDialogRequest request, Backend::FilePicked done) const;

  // Registers a tray icon, kept under its id until the process ends. Waits for the event
  // loop unless called on it. Refuses an id already in use and an icon without pixels.
  Result<void> add_tray_icon(TrayIconConfig tray) const;
  std::optional<TrayHandle> tray_by_id(std::string_view id) const;

  AppCore& core() const { return *core_; }
  const std::shared_ptr<AppCore>& core_ptr() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> find_state(std::type_index type) const;

  std::shared_ptr<AppCore> core_;
};

// A plugin: initialised in registration order while the application is built, and
// answering the framework commands "plugin:<name>|<command>" that the grants admit.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Result<void> initialize(AppHandle& app) {
    (void)app;
    return {};
  }
  // Answers whether it handles the call; the same contract as the program's handler.
  virtual bool handle(AppHandle& app, Invoke& call) {
    (void)app;
    (void)call;
    return false;
  }
  // Before the process ends for a restart: release what the next process needs.
  virtual void release() {}
};

using SetupHook = std::function<Result<void>(AppHandle& app)>;

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;

  // Runs the event loop on the calling thread until the program is told to quit, then
  // ends the process with the exit code. The calling thread is the main thread.
  [[noreturn]] void run();
  // The same, but returns the exit code instead of ending the process (tests).
  int run_return();

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppCore> core);
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  // Starts with the default backend of the platform (GTK on Linux).
  Builder();
  Builder(Builder&&) noexcept;
  ~Builder();

  Builder& backend(std::unique_ptr<Backend> backend);
  Builder& plugin(std::unique_ptr<Plugin> plugin);

  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    return manage_erased(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T>
  Builder& manage_shared(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::move(state));
  }

  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  // Receives unexpected failures (a failed set-up step, an exception escaping a task);
  // without one they go to the error stream.
  Builder& on_failure(FailureHook hook);
  Builder& on_runtime_thread_start(std::function<void()> hook);

  Result<App> build(AppConfig config);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);

  struct Parts;
  std::unique_ptr<Parts> parts_;
};

std::unique_ptr<Backend> default_backend();

}  // namespace quorrel::framework
