// A long run of the live preview: the program with its command table on the simulated
// camera, in its own web view, the preview started through the page as a person would.
// Every 30 s it prints the resident memory of the program and of its web process, the
// frames the page has received and the main thread's processor time per frame; at the end
// the growth of both memories per hour after the first five minutes. Run it on a virtual
// display (`make soak`); the duration in seconds is the argument or SOAK_SECONDS (600).
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "page_driver.hpp"
#include "quorrel/app/commands/command_table.hpp"
#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/app/shell/startup.hpp"
#include "quorrel/capture/media_platform.hpp"
#include "quorrel/capture/sim_media_platform.hpp"
#include "quorrel/framework/gtk.hpp"
#include "quorrel/framework/process_end.hpp"
#include "quorrel/testing/web_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorrel::framework::AppHandle;
using quorrel::framework::Invoke;
using quorrel::framework::InvokeResponse;
using quorrel::testing::child_web_process;
using quorrel::testing::resident_mib;

namespace {

constexpr auto kSampleEvery = 30s;
constexpr double kSettleSeconds = 300;

// User and system time of one thread of this process, in seconds.
double thread_cpu_seconds(pid_t tid) {
  const std::string stat = quorrel::testing::read_proc_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The name may hold spaces; the fields after it do not.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Sample {
  double seconds;
  double program_mib;
  pid_t web;
  double web_mib;
};

// Least-squares slope, per hour, of the samples from `from` seconds on that `take` accepts.
double growth_per_hour(const std::vector<Sample>& samples, double Sample::*field, double from,
                       const std::function<bool(const Sample&)>& take) {
  double n = 0, st = 0, sv = 0, stt = 0, stv = 0;
  for (const Sample& s : samples) {
    if (s.seconds < from || !take(s)) continue;
    n += 1;
    st += s.seconds;
    sv += s.*field;
    stt += s.seconds * s.seconds;
    stv += s.seconds * (s.*field);
  }
  const double spread = n * stt - st * st;
  if (n < 2 || spread <= 0) return 0;
  return (n * stv - st * sv) / spread * 3600.0;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return condition();
}

// Waits for the page and starts the preview through it, as a person would; answers
// whether pictures arrive.
bool start_preview(AppHandle& handle, page_test::PageDriver& page, const std::atomic<long>& frames) {
  const bool ready = eventually([&] {
    auto window = handle.get_window("main");
    if (!window) return false;
    auto state = window->state();
    return state && state->visible && !state->loaded_url.empty();
  }, 60s);
  if (!ready || !page.eventually("document.getElementById('preview-toggle').textContent", "Vorschau starten", 30s)) {
    std::cerr << "soak: the settings page did not come up\n";
    return false;
  }
  const long before = frames.load();
  page.eval("document.getElementById('preview-toggle').click()");
  if (!eventually([&] { return frames.load() > before; }, 60s)) {
    std::cerr << "soak: the page received no preview picture\n";
    return false;
  }
  return true;
}

int soak(AppHandle handle, const std::atomic<long>& frames, int duration) {
  page_test::PageDriver page(handle);
  if (!start_preview(handle, page, frames)) return 1;
  const pid_t main_thread = ::getpid();
  std::printf("soak: %d s of preview; program %d\n", duration, main_thread);
  std::printf("%8s %14s %14s %10s %16s\n", "seconds", "program MiB", "web MiB", "frames", "main ms/frame");
  std::vector<Sample> samples;
  // The web engine may lose its page process; the program loads the page again, and the
  // soak goes on with the new process and notes when it began.
  pid_t web = child_web_process().value_or(-1);
  double web_since = 0;
  const auto start = std::chrono::steady_clock::now();
  long frames_before = frames.load();
  double cpu_before = thread_cpu_seconds(main_thread);
  for (int elapsed = 0;; elapsed += static_cast<int>(kSampleEvery.count())) {
    const long frames_now = frames.load();
    const double cpu_now = thread_cpu_seconds(main_thread);
    const Sample sample{static_cast<double>(elapsed), resident_mib(main_thread), web, resident_mib(web)};
    samples.push_back(sample);
    const long new_frames = frames_now - frames_before;
    std::printf("%8d %14.1f %14.1f %10ld %16.2f\n", elapsed, sample.program_mib, sample.web_mib, frames_now,
                new_frames > 0 ? (cpu_now - cpu_before) * 1000.0 / static_cast<double>(new_frames) : 0.0);
    std::fflush(stdout);
    if (elapsed > 0 && new_frames == 0) {
      const auto now_web = child_web_process();
      if (!now_web || *now_web == web) {
        std::cerr << "soak: the preview stopped\n";
        return 1;
      }
      std::printf("soak: web process %d ended, the page came back in %d; preview started again\n", web, *now_web);
      if (!start_preview(handle, page, frames)) return 1;
      web = *now_web;
      web_since = elapsed;
    }
    frames_before = frames.load();
    cpu_before = thread_cpu_seconds(main_thread);
    if (elapsed + kSampleEvery.count() > duration) break;
    std::this_thread::sleep_until(start + (elapsed + kSampleEvery.count()) * 1s);
  }
  const auto all = [](const Sample&) { return true; };
  const auto last_web = [web](const Sample& s) { return s.web == web; };
  const double program = growth_per_hour(samples, &Sample::program_mib, kSettleSeconds, all);
  const double web_growth = growth_per_hour(samples, &Sample::web_mib, web_since + kSettleSeconds, last_web);
  if (samples.back().seconds >= kSettleSeconds + kSampleEvery.count()) {
    std::printf("growth per hour after the first %.0f s: program %+.1f MiB, web process %+.1f MiB", kSettleSeconds, program,
                web_growth);
    if (web_since > 0) std::printf(" (its last process, from %.0f s on)", web_since + kSettleSeconds);
    std::printf("\n");
  } else {
    std::printf("too short for a growth figure: it counts from %.0f s on\n", kSettleSeconds);
  }
  page.eval("document.getElementById('preview-toggle').click()");
  return 0;
}

int duration_seconds(int argc, char** argv) {
  const char* given = argc > 1 ? argv[1] : std::getenv("SOAK_SECONDS");
  const int seconds = given != nullptr ? std::atoi(given) : 0;
  return seconds > 0 ? seconds : 600;
}

}  // namespace

int main(int argc, char** argv) {
  const int duration = duration_seconds(argc, argv);
  const fs::path home = page_test::use_private_home("quorrel-preview-soak");
  quorrel::media::set_media_platform(std::make_shared<quorrel::media::SimMediaPlatform>(quorrel::media::default_sim_script()));
  auto config = quorrel::generate_context();
  if (!config) return 1;
  auto frames = std::make_shared<std::atomic<long>>(0);
  auto builder = quorrel::make_app_builder(quorrel::framework::make_gtk_backend(), {"quorrel"});
  // The program's own command table; the pictures it sends to the page are counted.
  builder.invoke_handler([frames](AppHandle& app, Invoke& call) {
    if (call.command == "get_preview_frame") {
      page_test::watch_reply(call, [frames](const InvokeResponse& response) {
        if (const auto* bytes = std::get_if<quorrel::framework::Bytes>(&response); bytes && bytes->size() > 8) ++*frames;
      });
    }
    return quorrel::invoke_dispatch(app, call);
  });
  auto app = builder.build(std::move(*config));
  if (!app) {
    std::cerr << "build failed: " << app.error() << "\n";
    return 1;
  }
  auto handle = app->handle();
  int result = 0;
  std::thread driver([&] {
    result = soak(handle, *frames, duration);
    handle.exit(result);
  });
  const int code = app->run_return();
  driver.join();
  std::error_code ignored;
  fs::remove_all(home, ignored);
  quorrel::framework::end_process(code != 0 ? code : result);
}
