// Address-sanitizer builds only: a leak made by a command the page calls is reported, though
// WebKitGTK's and JavaScriptCore's frames lie below every such command on the stack and
// some of their own allocations are suppressed. A command leaks one block on purpose; the
// leak check runs while the page is up and its report must name the command's allocation,
// reached from the page's message; then the block is freed, so that the check at the end
// of the program finds nothing. Exit status 0 when every check passed.
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "page_reports.hpp"
#include "quorrel/framework/app.hpp"
#include "quorrel/framework/gtk.hpp"

using namespace quorrel::framework;
using namespace quorrel::framework::test_programs;

namespace {

constexpr std::string_view kScript = R"JS(
const bridge = window.appBridge;
(async () => {
  await bridge.invoke('leak', {});
  await bridge.invoke('report', { step: 'leaked', value: true });
})().catch((e) => bridge.invoke('report', { step: 'failure', value: String(e) }));
)JS";

// The block is kept only in complemented form: no pointer to it is left for the leak check
// to find, yet the program can still free it.
std::uintptr_t g_hidden_block = 0;

[[gnu::noinline]] void allocate_without_owner() {
  auto* block = new std::uint8_t[4000];
  block[0] = 1;
  g_hidden_block = ~reinterpret_cast<std::uintptr_t>(block);
}

// The leak check's report while the program runs, written to a file of its own.
std::string leak_report(const std::filesystem::path& folder, bool& found) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path prefix = folder / "leak-report";
  __sanitizer_set_report_path(prefix.c_str());
  found = __lsan_do_recoverable_leak_check() != 0;
  __sanitizer_set_report_path("stderr");
  const std::filesystem::path written = prefix.string() + "." + std::to_string(getpid());
  std::ifstream in(written);
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  std::filesystem::remove(written);
  return text.str();
}

// The report's entry for the planted block: from "Direct leak of 4000 byte(s)" to the blank
// line that ends its stack.
std::string entry_of_block(const std::string& report) {
  const std::size_t start = report.find("Direct leak of 4000 byte(s)");
  if (start == std::string::npos) return {};
  const std::size_t end = report.find("\n\n", start);
  return report.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "framework-gtk-page-leak";
  Reports reports;

  const AppConfig config = one_page_config("page-leak", kScript);

  auto app = Builder()
                 .backend(make_gtk_backend())
                 .invoke_handler([&](AppHandle&, Invoke& call) {
                   const Json& args = std::get<Json>(call.body);
                   if (call.command == "leak") {
                     allocate_without_owner();
                     call.resolver.resolve(nullptr);
                   } else if (call.command == "report") {
                     reports.put(args.at("step").get<std::string>(), args.value("value", Json()));
                     call.resolver.resolve(nullptr);
                   } else {
                     return false;
                   }
                   return true;
                 })
                 .build(config);
  run_checks_and_end(app, [&](AppHandle&) {
    check(reports.wait("leaked") == true, "the page's command ran");
    bool found = false;
    const std::string report = leak_report(folder, found);
    const std::string entry = entry_of_block(report);
    check(found && !entry.empty(), "the leak check reports the block the command left");
    check(entry.find("allocate_without_owner") != std::string::npos && entry.find("on_script_message") != std::string::npos &&
              entry.find("libwebkit2gtk") != std::string::npos,
          "its stack runs from the command through the page's message down into WebKitGTK");
    if (entry.empty()) std::cout << "leak check report:\n" << report << std::endl;
    check(!reports.steps.contains("failure"), "page script without failure");
    if (g_hidden_block != 0) delete[] reinterpret_cast<std::uint8_t*>(~g_hidden_block);
  });
}
