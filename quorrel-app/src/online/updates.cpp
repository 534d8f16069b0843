/*
 * Checks for updates, announces new ones, repeats the check on a timer, and installs.
 * check_for_updates records or clears the error and passes any found update to
 * notify_update_available. That function acts only when UpdateState::announce reports a new
 * version, adding a tray entry and an event. run_update_checks runs the first check on a spawned
 * thread and gives it a short time before the window is shown, then loops. install_update is
 * guarded by the begin/end installing flag.
 */
#include "quorrel/app/online/updates.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "quorrel/app/shell/startup.hpp"
#include "quorrel/app/shell/tray.hpp"
#include "quorrel/framework/updater/updater.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel {

namespace {

using namespace std::chrono_literals;

// 1.2 s is the longest the main window waits for the first check before it is shown.
constexpr Clock::Duration kFirstCheckWait = 1s + 200ms;
// 30 minutes between later checks, counted from the end of the previous check, since the loop
// sleeps first and then checks.
constexpr Clock::Duration kCheckInterval = 1800s;
// The error returned when install_update's fresh check no longer finds an update.
constexpr std::string_view kNothingLeft = "Kein Update mehr verfügbar";

// "version" before "notes", as listeners of the announcement receive it.
framework::ReplyJson update_info_json(const UpdateInfo& info) {
  framework::ReplyJson json = framework::ReplyJson::object();
  json["version"] = info.version;
  json["notes"] = info.notes ? framework::ReplyJson(*info.notes) : framework::ReplyJson(nullptr);
  return json;
}

}  // namespace

// Every outcome updates the stored error: a missing updater or a failed check stores its error,
// and a completed check clears it. Failures reach the caller only through the returned status's
// error member.
UpdateStatus check_for_updates(const framework::AppHandle& app) {
  UpdateState& state = app.state<UpdateState>();
  auto updater = framework::app_updater(app);
  if (!updater) {
    state.set_error(updater.error());
  } else if (auto found = updater->check(); !found) {
    state.set_error(found.error());
  } else {
    state.set_error(std::nullopt);
    // An empty inner value means the check succeeded but found no update; the stored announcement
    // is then left as it was.
    if (*found) notify_update_available(app, UpdateInfo{(*found)->version, (*found)->notes});
  }
  return update_status(app);
}

void notify_update_available(const framework::AppHandle& app, UpdateInfo info) {
  // announce stores the info even when it returns false. The tray entry and the event therefore
  // fire only for a version that differs from the last announced one, not again on each 30-minute
  // check.
  if (!app.state<UpdateState>().announce(info)) return;
  show_update_in_tray(app, info);
  app.emit(std::string(kUpdateAvailableEvent), update_info_json(info));
}

// error and available are read under separate locks, so with a check running at the same moment
// they can come from different checks.
UpdateStatus update_status(const framework::AppHandle& app) {
  const UpdateState& state = app.state<UpdateState>();
  UpdateStatus status;
  status.available = state.available();
  status.error = state.error();
  status.currentVersion = app.config().version;
  return status;
}

std::optional<UpdateInfo> pending_update(const UpdateState& state) { return state.available(); }

void run_update_checks(const framework::AppHandle& app, Clock& clock, const std::vector<std::string>& args,
                       const std::function<bool()>& keep_going) {
  struct FirstCheck {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  auto first = std::make_shared<FirstCheck>();
  // The thread shares ownership of FirstCheck. Once done is set the waiter may return and leave
  // this function while the thread is still calling notify_all, and the shared pointer keeps the
  // object alive until then.
  auto started = app.spawn([app, first] {
    struct Signal {
      std::shared_ptr<FirstCheck> first;
      ~Signal() {
        {
          std::lock_guard lock(first->mutex);
          first->done = true;
        }
        first->ended.notify_all();
      }
    } signal{first};  // also when the check ends abnormally
    (void)check_for_updates(app);
  });
  if (!started) {
    // No thread for the first check: the window must not wait for it, the later checks still run.
    log_line("Update-Prüfung konnte nicht gestartet werden: " + started.error());
    // Written without the lock because no other thread exists that could touch it; the wait below
    // then returns at once.
    first->done = true;
  }

  std::unique_lock lock(first->mutex);
  // Returns true when done is set within 1.2 s. The lock is released before the window is shown so
  // the check thread is never held up by it.
  const bool ended_in_time = clock.wait_for(first->ended, lock, kFirstCheckWait, [&] { return first->done; });
  lock.unlock();
  bool minimized = false;
  // Any argument equal to "--minimized" suppresses showing the window; the first check still runs
  // either way.
  for (const std::string& arg : args) minimized = minimized || arg == "--minimized";
  if (!minimized) show_main_window(app);
  // A slow first check is waited for without limit after the window is shown, so the periodic loop
  // never overlaps it.
  if (!ended_in_time) {
    lock.lock();
    first->ended.wait(lock, [&] { return first->done; });
    lock.unlock();
  }

  // keep_going is consulted only between rounds, so a stop takes effect after the current sleep
  // and check.
  while (keep_going()) {
    clock.sleep_for(kCheckInterval);
    (void)check_for_updates(app);
  }
}

// Returns success without doing anything while another install is running. It checks again instead
// of using the stored announcement, so it installs whatever the updater reports now.
Result<void> install_update(const framework::AppHandle& app, const std::function<void()>& restart) {
  UpdateState& state = app.state<UpdateState>();
  if (!state.begin_installing()) return {};
  // The lambda gathers every early error return so that end_installing below runs after each of
  // them.
  Result<void> outcome = [&]() -> Result<void> {
    auto updater = framework::app_updater(app);
    if (!updater) return std::unexpected(updater.error());
    auto found = updater->check();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(std::string(kNothingLeft));
    return updater->download_and_install(**found);
  }();
  state.end_installing();
  // restart runs only after a successful download_and_install, and only after the installing flag
  // has been cleared.
  if (!outcome) return outcome;
  restart();
  return {};
}

}  // namespace quorrel
