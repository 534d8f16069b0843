// The page bridge of the GTK backend against a page that sends it what a hostile script
// could: strings the web view cannot convert cleanly, texts that are not JSON, nesting
// far past any use, a string of 64 MiB. Every message with a usable id must be answered,
// the program must go on answering, and the replies must not stay behind in its memory.
// When the page's web process ends under it, the page comes back.
// Exit status 0 when every check passed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include "quorrel/framework/app.hpp"
#include "quorrel/framework/gtk.hpp"
#include "page_reports.hpp"
#include "quorrel/testing/web_process.hpp"

using namespace quorrel::framework;
using namespace quorrel::framework::test_programs;
using namespace std::chrono_literals;

namespace {

// `raw` posts a message of its own under the id of a call the program holds unanswered, so
// whatever settles that call is the program's answer to the posted message. The bridge
// hands out ids in order from 1; `calls` counts them. Outcomes are reported as text, since
// a report is itself a message, with its own nesting.
constexpr std::string_view kScript = R"JS(
const bridge = window.appBridge;
const channel = window.webkit.messageHandlers.appBridge;
let calls = 0;
const invoke = (command, args) => { calls++; return bridge.invoke(command, args); };
const report = (step, value) => invoke('report', { step, value });
const outcome = (promise) => Promise.race([
  promise.then((value) => ({ resolved: JSON.stringify(value) }), (e) => ({ rejected: String(e) })),
  new Promise((done) => setTimeout(() => done({ pending: true }), 15000))]);
const raw = (text) => {
  const held = invoke('hold', {});
  channel.postMessage(text(calls));
  return outcome(held);
};
const nested = (levels) => '['.repeat(levels) + ']'.repeat(levels);
const blobs = async (n) => { for (let i = 0; i < n; i++) await invoke('blob', {}); };
(async () => {
  // The page's first load runs the messages; a later one only says it is back.
  if (await invoke('loaded', {}) > 1) return report('reloaded', true);
  await blobs(20);
  await invoke('measure', { at: 'before' });
  await blobs(200);
  await invoke('measure', { at: 'after' });
  await report('escaped surrogate', await outcome(invoke('echo', { cameraId: 'cam\ud800' })));
  await report('lone surrogate', await raw((id) => `{"id":${id},"cmd":"echo","payload":{"cameraId":"cam\ud800"}}`));
  await report('not json', await raw((id) => `{"id":${id},"cmd":"echo","payload":{`));
  await report('128 levels', await raw((id) => `{"id":${id},"cmd":"echo","payload":${nested(127)}}`));
  await report('129 levels', await raw((id) => `{"id":${id},"cmd":"echo","payload":${nested(128)}}`));
  await report('100000 levels', await raw((id) => `{"id":${id},"cmd":"echo","payload":${nested(100000)}}`));
  channel.postMessage(nested(100000));
  await report('64 MiB', await outcome(invoke('accept', { text: 'x'.repeat(64 << 20) })));
  await report('still answering', await outcome(invoke('echo', { n: 1 })));
  await report('done', true);
})().catch((e) => report('failure', String(e)));
)JS";

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool refused(const std::optional<Json>& outcome, std::string_view reason) {
  return outcome && outcome->contains("rejected") && outcome->at("rejected").get<std::string>().find(reason) != std::string::npos;
}

}  // namespace

int main() {
  Reports reports;
  reports.default_timeout = 120s;
  std::vector<InvokeResolver> held;
  std::map<std::string, long> resident;
  int loads = 0;

  const AppConfig config = one_page_config("hostile", kScript);

  const std::string blob(1 << 20, 'b');
  auto app = Builder()
                 .backend(make_gtk_backend())
                 .invoke_handler([&](AppHandle&, Invoke& call) {
                   const Json* args = std::get_if<Json>(&call.body);
                   if (call.command == "report") {
                     reports.put(args->at("step").get<std::string>(), args->value("value", Json()));
                     call.resolver.resolve(nullptr);
                   } else if (call.command == "echo") {
                     call.resolver.resolve(*args);
                   } else if (call.command == "accept") {
                     call.resolver.resolve(true);
                   } else if (call.command == "loaded") {
                     call.resolver.resolve(++loads);
                   } else if (call.command == "hold") {
                     std::lock_guard lock(reports.mutex);
                     held.push_back(call.resolver);
                   } else if (call.command == "blob") {
                     call.resolver.resolve(blob);
                   } else if (call.command == "measure") {
                     std::lock_guard lock(reports.mutex);
                     resident[args->at("at").get<std::string>()] = resident_kib();
                     call.resolver.resolve(nullptr);
                   } else {
                     return false;
                   }
                   return true;
                 })
                 .build(config);
  run_checks_and_end(app, [&](AppHandle&) {
    check(reports.wait("escaped surrogate") == Json{{"rejected", "invalid call: not valid JSON text"}},
          "a call whose text escapes a lone surrogate is answered with an error");
    const auto lone = reports.wait("lone surrogate");
    check(lone && !lone->contains("pending"), "a message with a lone surrogate is answered");
    check(reports.wait("not json") == Json{{"rejected", "invalid call: not valid JSON text"}},
          "a message that is not JSON is answered with an error");
    check(reports.wait("128 levels") == Json{{"resolved", std::string(127, '[') + std::string(127, ']')}},
          "a message nested 128 levels deep is carried out");
    check(refused(reports.wait("129 levels"), "nested deeper than 128"), "a message nested 129 levels deep is refused");
    check(refused(reports.wait("100000 levels"), "nested deeper than 128"), "a message nested 100000 levels deep is refused");
    check(refused(reports.wait("64 MiB"), "larger than"), "a message of 64 MiB is refused");
    check(reports.wait("still answering") == Json{{"resolved", R"({"n":1})"}}, "the program still answers");
    check(reports.wait("done") == true, "200 replies of 1 MiB delivered");
    long grown = 0;
    {
      std::lock_guard lock(reports.mutex);
      grown = resident["after"] - resident["before"];
    }
    check(grown < 64 * 1024, "200 replies of 1 MiB leave the program's memory within 64 MiB of where it was (grew " +
                                 std::to_string(grown / 1024) + " MiB)");
    check(!reports.wait("failure", 0s), "page script without failure");
    const auto web = quorrel::testing::child_web_process();
    check(web && ::kill(*web, SIGKILL) == 0, "the page's web process ended from outside");
    check(reports.wait("reloaded", 60s) == true, "the page is loaded again in a new web process");
  });
}
