// The page bridge of the GTK backend across new pages of one window. The bridge numbers a
// page's calls from 1 again on every load, so a reply the program gives late, to a call
// of a page that has gone, must not settle the call of the new page that has the same
// number. And a page whose web process keeps ending soon after it was loaded again is not
// reloaded in a tight loop, while the first such end is mended at once.
// Exit status 0 when every check passed.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <optional>

#include "quorrel/framework/app.hpp"
#include "quorrel/framework/gtk.hpp"
#include "page_reports.hpp"
#include "quorrel/testing/web_process.hpp"

using namespace quorrel::framework;
using namespace quorrel::framework::test_programs;
using namespace std::chrono_literals;

namespace {

// The first page leaves its call 2 (`slow`) with the program and loads itself again; the
// second page's call 2 (`fresh`) is held too, so the program can answer the old call
// first. Later pages only say they are there.
constexpr std::string_view kScript = R"JS(
const bridge = window.appBridge;
const report = (step, value) => bridge.invoke('report', { step, value });
const outcome = (promise) => promise.then((value) => ({ resolved: value }), (e) => ({ rejected: String(e) }));
(async () => {
  const load = await bridge.invoke('loaded', {});
  if (load === 1) {
    bridge.invoke('slow', {});
    await bridge.invoke('ping', {});
    location.reload();
  } else if (load === 2) {
    await report('fresh', await outcome(bridge.invoke('fresh', {})));
  } else {
    await report('load ' + load, true);
  }
})().catch((e) => report('failure', String(e)));
)JS";

}  // namespace

int main() {
  Reports reports;
  reports.default_timeout = 60s;
  std::optional<InvokeResolver> slow, fresh;
  int loads = 0;
  std::chrono::steady_clock::time_point last_load;

  const AppConfig config = one_page_config("page-reload", kScript);

  auto app = Builder()
                 .backend(make_gtk_backend())
                 .invoke_handler([&](AppHandle&, Invoke& call) {
                   const Json* args = std::get_if<Json>(&call.body);
                   if (call.command == "report") {
                     reports.put(args->at("step").get<std::string>(), args->value("value", Json()));
                     call.resolver.resolve(nullptr);
                   } else if (call.command == "loaded") {
                     {
                       std::lock_guard lock(reports.mutex);
                       last_load = std::chrono::steady_clock::now();
                     }
                     call.resolver.resolve(++loads);
                   } else if (call.command == "ping") {
                     call.resolver.resolve(nullptr);
                   } else if (call.command == "slow" || call.command == "fresh") {
                     {
                       std::lock_guard lock(reports.mutex);
                       (call.command == "slow" ? slow : fresh) = call.resolver;
                     }
                     reports.put(call.command + " held", true);
                   } else {
                     return false;
                   }
                   return true;
                 })
                 .build(config);
  run_checks_and_end(app, [&](AppHandle&) {
    const bool both_held = reports.wait("slow held") && reports.wait("fresh held");
    check(both_held, "the first page's slow call and the second page's call with the same number reach the program");
    if (both_held) {
      // The old page's answer goes first: replies reach the page in the order they were given.
      std::lock_guard lock(reports.mutex);
      slow->resolve("the first page's answer");
      fresh->resolve("the second page's answer");
    }
    check(reports.wait("fresh") == Json{{"resolved", "the second page's answer"}},
          "a late reply to a call of the page that went does not settle the new page's call with the same number");

    const auto first = quorrel::testing::child_web_process();
    check(first && ::kill(*first, SIGKILL) == 0, "the page's web process ended from outside");
    check(reports.wait("load 3") == true, "the page is loaded again in a new web process");

    // Ended again at once after its reload: the next reload waits.
    const auto second = quorrel::testing::child_web_process();
    const auto ended = std::chrono::steady_clock::now();
    check(second && ::kill(*second, SIGKILL) == 0, "the new web process ended from outside soon after its load");
    const bool back = reports.wait("load 4") == true;
    check(back, "the page is loaded again after its web process ended a second time");
    if (back) {
      std::lock_guard lock(reports.mutex);
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(last_load - ended);
      check(waited >= 1s, "the second reload waited at least a second (" + std::to_string(waited.count()) + " ms)");
    }
    check(!reports.wait("failure", 0s), "page script without failure");
  });
}
