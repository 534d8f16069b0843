/*
 * Builds the framework's stock plugins, each handed out through a factory as a Plugin. initialize
 * runs at start to take the single-instance lock or to register shared state with app.manage,
 * which handle later reads back with app.state; handle gets each invoked command, answers it
 * through the call's resolver and returns true for the commands it claims.
 * Dialogs::blocking_pick_file turns the asynchronous file dialog into a blocking call for threads
 * other than the event loop.
 */
#include "quorrel/framework/plugins.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>

#include "app_core.hpp"
#include "quorrel/framework/autostart.hpp"
#include "quorrel/framework/single_instance.hpp"
#include "quorrel/framework/updater/package_file.hpp"

namespace fs = std::filesystem;

namespace quorrel::framework {

namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}

  std::string name() const override { return "single-instance"; }

  // Never throws: a failure here would end a second start without handing it over, and the
  // running instance would never hear of it.
  Result<void> initialize(AppHandle& app) override {
    try {
      return take_instance(app);
    } catch (const std::exception& e) {
      return error(std::string("single instance: ") + e.what());
    }
  }

  void release() override {
    if (lock_) lock_->release();
  }

 private:
  // Either hands this start to a running instance and ends the process, or becomes the first
  // instance and keeps the listener. A working folder that cannot be read goes over as an empty
  // string.
  Result<void> take_instance(AppHandle& app) {
    auto path = instance_socket_path(app.config().identifier);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    SecondStart self{process_arguments(), fs::current_path(ec).string()};
    std::weak_ptr<AppCore> weak = app.core_ptr();
    SecondInstanceCallback callback = callback_;
    // The listener holds only a weak pointer, so it never keeps the application alive; a start
    // arriving after the core is gone is dropped, and the others are moved to the main thread
    // before the callback runs.
    auto acquired = InstanceLock::acquire(*path, self, [weak, callback](SecondStart start) {
      auto core = weak.lock();
      if (!core || !callback) return;
      AppHandle handle(core);
      handle.run_on_main_thread([handle, callback, start = std::move(start)]() mutable {
        callback(handle, std::move(start.args), std::move(start.cwd));
      });
    });
    if (!acquired) return std::unexpected(acquired.error());
    if (acquired->first == InstanceLock::Outcome::HandedOver) {
      // The running instance has the start; this process ends before it builds anything.
      std::fflush(nullptr);
      // _Exit skips destructors and exit handlers, so nothing half-built is torn down; the flush
      // before it keeps buffered output that _Exit would drop.
      std::_Exit(0);
    }
    // Kept until release or destruction; release stops the listener and removes its socket.
    lock_ = std::move(acquired->second);
    return {};
  }

  SecondInstanceCallback callback_;
  std::unique_ptr<InstanceLock> lock_;
};

// An XDG_CONFIG_HOME not starting with '/' is ignored; with HOME unset as well, the result is the
// relative .config/autostart.
fs::path autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".config" / "autostart";
}

class AutostartPlugin final : public Plugin {
 public:
  AutostartPlugin(MacosLauncher launcher, std::vector<std::string> args) : launcher_(launcher), args_(std::move(args)) {}

  std::string name() const override { return "autostart"; }

  Result<void> initialize(AppHandle& app) override {
    (void)launcher_;
    app.manage<Autostart>(app.config().product_name, executable_path(), args_, autostart_dir());
    return {};
  }

  bool handle(AppHandle& app, Invoke& call) override {
    const Autostart& autostart = app.state<Autostart>();
    // Takes the text after the first '|': "plugin:autostart|enable" gives "enable". With no '|',
    // find yields npos, npos + 1 wraps to 0, and the whole command is compared.
    const std::string command = call.command.substr(call.command.find('|') + 1);
    Result<void> done;
    if (command == "enable") {
      done = autostart.enable();
    } else if (command == "disable") {
      done = autostart.disable();
    } else if (command == "is_enabled") {
      auto enabled = autostart.is_enabled();
      if (enabled) call.resolver.resolve(*enabled);
      else call.resolver.reject(enabled.error());
      return true;
    } else {
      return false;
    }
    // enable and disable answer null on success, or reject with the error text.
    if (done) call.resolver.resolve(nullptr);
    else call.resolver.reject(done.error());
    return true;
  }

 private:
  MacosLauncher launcher_;
  std::vector<std::string> args_;
};

class UpdaterPlugin final : public Plugin {
 public:
  UpdaterPlugin(std::shared_ptr<HttpClient> http, std::shared_ptr<PackageInstaller> installer,
                fs::path download_folder)
      : http_(std::move(http)), installer_(std::move(installer)), download_folder_(std::move(download_folder)) {}
  std::string name() const override { return "updater"; }
  Result<void> initialize(AppHandle& app) override {
    const AppConfig& config = app.config();
    // An empty folder chooses package_download_folder(); leftovers from earlier downloads are
    // removed before the settings are registered.
    fs::path folder = download_folder_.empty() ? package_download_folder() : download_folder_;
    remove_package_leftovers(folder);
    app.manage<UpdaterSettings>(UpdaterSettings{config.updater.endpoints, config.updater.pubkey, config.version,
                                                http_, installer_, std::move(folder)});
    return {};
  }

 private:
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<PackageInstaller> installer_;
  fs::path download_folder_;
};

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }
  bool handle(AppHandle& app, Invoke& call) override {
    if (call.command == "plugin:process|exit") {
      int code = 0;
      // The exit code is taken only from an integer "code" field of a JSON object body; anything
      // else exits with 0.
      if (const Json* json = std::get_if<Json>(&call.body); json && json->is_object()) {
        if (auto it = json->find("code"); it != json->end() && it->is_number_integer()) code = it->get<int>();
      }
      // Answered before app.exit, so the reply is sent before the application starts to end.
      call.resolver.resolve(nullptr);
      app.exit(code);
      return true;
    }
    if (call.command == "plugin:process|restart") {
      app.restart();
    }
    return false;
  }
};

class DialogPlugin final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  Result<void> initialize(AppHandle& app) override {
    app.manage<Dialogs>(std::weak_ptr<AppCore>(app.core_ptr()));
    return {};
  }
  bool handle(AppHandle& app, Invoke& call) override {
    if (call.command != "plugin:dialog|confirm") return false;
    const Json* json = std::get_if<Json>(&call.body);
    // A missing or non-string message is rejected, yet the call counts as handled.
    if (json == nullptr || !json->is_object() || !json->contains("message") || !(*json)["message"].is_string()) {
      call.resolver.reject("confirm needs a message");
      return true;
    }
    // Falls back when the key is missing or not a string: {"message":"Quit?"} alone gives the
    // product name as title and "Ok"/"Cancel" as labels.
    auto text = [&](const char* key, std::string fallback) {
      auto it = json->find(key);
      return it != json->end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    ConfirmRequest request;
    request.message = (*json)["message"].get<std::string>();
    request.title = text("title", app.config().product_name);
    request.ok_label = text("okLabel", "Ok");
    request.cancel_label = text("cancelLabel", "Cancel");
    // A copy of the resolver goes into the callback; copies share one state, so only the first
    // answer reaches the page.
    InvokeResolver resolver = call.resolver;
    app.confirm(call.window, std::move(request), [resolver](bool answer) { resolver.resolve(answer); });
    return true;
  }
};

}  // namespace

Result<std::optional<fs::path>> Dialogs::blocking_pick_file(FileDialogRequest request, std::string_view window) const {
  auto core = core_.lock();
  if (!core) return error("the application has ended");
  AppHandle app(core);
  // Refused on the event-loop thread, since this call blocks until the dialog answers.
  if (core->backend->on_loop_thread()) return error("the file dialog cannot wait on the event-loop thread");
  // A dialog dropped unanswered (the loop ended) breaks the promise instead of leaving
  // the caller waiting for ever.
  auto answer = std::make_shared<std::promise<std::optional<fs::path>>>();
  auto future = answer->get_future();
  app.pick_file(window, std::move(request),
                [answer = std::move(answer)](std::optional<fs::path> file) { answer->set_value(std::move(file)); });
  // Drops this thread's hold on the core before blocking, so the wait never keeps the application
  // alive and the dialog's callback can be dropped with it.
  core.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return error("the file dialog closed without an answer");
  }
}

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}
std::unique_ptr<Plugin> autostart_plugin(MacosLauncher launcher, std::vector<std::string> args) {
  return std::make_unique<AutostartPlugin>(launcher, std::move(args));
}
std::unique_ptr<Plugin> updater_plugin(std::shared_ptr<HttpClient> http, std::shared_ptr<PackageInstaller> installer,
                                       fs::path download_folder) {
  return std::make_unique<UpdaterPlugin>(std::move(http), std::move(installer), std::move(download_folder));
}
std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace quorrel::framework
