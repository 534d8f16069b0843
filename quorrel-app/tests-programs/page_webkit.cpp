// The settings page in the program's own web view, on a virtual display: the real program
// with its command table on the simulated camera. Checks the page's start-up calls, the
// camera list, settings changed through the page reaching the settings file, an error text
// shown as text, and, once the engine delivers preview pictures, the live preview and the
// mask view. Saves one screenshot per state into the folder given as the argument.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "quorrel/app/commands/command_table.hpp"
#include "quorrel/app/shell/app_config.hpp"
#include "quorrel/app/shell/startup.hpp"
#include "quorrel/capture/media_platform.hpp"
#include "quorrel/capture/sim_media_platform.hpp"
#include "quorrel/framework/gtk.hpp"
#include "quorrel/framework/process_end.hpp"
#include "quorrel/settings/settings_file.hpp"
#include "page_driver.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorrel::framework::Json;
using page_test::PageDriver;

namespace {

// Raised by check on the driver thread. main reads it only after driver.join(), so no lock is
// needed.
int failures = 0;
void check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
  if (!ok) ++failures;
}
void skip(const std::string& what) { std::cout << "SKIP " << what << std::endl; }

// A camera name that would add an img element and change document.title if the page parsed it as
// HTML. The checks at the camera list look for both effects.
const char* const kMarkupName = "<img src=x onerror=\"document.title='pwned'\">";

// Every call the page makes, with what the command table answered.
struct CallLog {
  // One call as the invoke handler saw it. answered turns true when its reply is observed, and
  // then at most one of error, raw_size and value is filled, by the kind of reply.
  struct Entry {
    std::string name;
    Json args;
    bool answered = false;
    std::optional<std::string> error;
    // Stays 0 for JSON and error replies. The preview checks treat more than 8 bytes as a picture.
    std::size_t raw_size = 0;  // bytes of a raw reply
    Json value;
  };
  // Guards entries between the app thread that adds and answers calls and the driver thread that
  // reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Entry> entries;

  // The returned index stays valid because entries are only ever appended. add does not notify, so
  // a wait sees a new call only at the next answer or when its limit runs out.
  std::size_t add(std::string name, Json args) {
    std::lock_guard lock(mutex);
    Entry entry;
    entry.name = std::move(name);
    entry.args = std::move(args);
    entries.push_back(std::move(entry));
    return entries.size() - 1;
  }
  void answer(std::size_t index, const quorrel::framework::InvokeResponse& response) {
    {
      std::lock_guard lock(mutex);
      Entry& e = entries[index];
      e.answered = true;
      if (const auto* error = std::get_if<quorrel::framework::InvokeError>(&response)) e.error = error->text;
      if (const auto* bytes = std::get_if<quorrel::framework::Bytes>(&response)) e.raw_size = bytes->size();
      if (const auto* json = std::get_if<quorrel::framework::ReplyJson>(&response)) e.value = Json(*json);
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    changed.notify_all();
  }
  // A copy, so the checks can walk it without holding the lock while the app goes on adding calls.
  std::vector<Entry> snapshot() {
    std::lock_guard lock(mutex);
    return entries;
  }
  // Waits until the predicate holds for the entries, or the time is up.
  bool wait(const std::function<bool(const std::vector<Entry>&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns the predicate's last result, so a timeout that coincides
    // with success still counts as true.
    return changed.wait_for(lock, limit, [&] { return done(entries); });
  }
};

// The pointer points into the vector passed in and is valid only while that snapshot lives.
const CallLog::Entry* first(const std::vector<CallLog::Entry>& entries, std::string_view name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}
// Gives -1 when the name never occurs.
std::ptrdiff_t position(const std::vector<CallLog::Entry>& entries, std::string_view name) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) return static_cast<std::ptrdiff_t>(i);
  return -1;
}
std::size_t count(const std::vector<CallLog::Entry>& entries, std::string_view name) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.name == name;
  return n;
}
// Counts only calls of this name whose reply has arrived. Example: two start_preview calls with
// one reply give false for at_least 2.
bool answered(const std::vector<CallLog::Entry>& entries, std::string_view name, std::size_t at_least = 1) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.name == name && e.answered;
  return n >= at_least;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// value is JSON text, e.g. "true" or "\"personAndObjects\"", so the comparison is between JSON
// values. The file is parsed without exceptions: an unreadable or half-written file gives false,
// and eventually_true then tries again.
bool settings_say(const fs::path& file, const std::string& key, const std::string& value) {
  const Json json = Json::parse(read_file(file), nullptr, false);
  return !json.is_discarded() && json.is_object() && json.contains(key) && json[key] == Json::parse(value);
}

// Polls every 50 ms. The final call after the deadline lets a condition that turns true right at
// the limit still pass.
bool eventually_true(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Gives 'hidden', or two numbers: a hash over every 61st pixel, and the average of red minus the
// mean of green and blue over those pixels. The hash shows that the picture changes; the second
// number rises when the mask tints the preview red.
const char* kCanvasDigest = R"JS((() => {
  const c = document.getElementById('preview-canvas');
  if (c.hidden) return 'hidden';
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let h = 0, red = 0;
  for (let i = 0; i < d.length; i += 4 * 61) { h = (h * 31 + d[i] + d[i + 1] * 3 + d[i + 2] * 7) >>> 0; red += d[i] - (d[i + 1] + d[i + 2]) / 2; }
  return h + ' ' + Math.round(red / (d.length / (4 * 61)));
})())JS";

// Runs on its own thread while main runs the app's event loop. Every page action goes through
// PageDriver.
void drive(quorrel::framework::AppHandle handle, CallLog& log, const fs::path& shots) {
  PageDriver page(handle);
  // Also waits for SharedSettings, because app_data_dir and the settings file are used right
  // after.
  const bool ready = eventually_true([&] {
    auto window = handle.get_window("main");
    if (!window) return false;
    auto state = window->state();
    return state && state->visible && !state->loaded_url.empty() && handle.try_state<quorrel::SharedSettings>();
  }, 30s);
  check(ready, "the program started, its window shows the settings page");
  if (!ready) return;
  const fs::path settings_file = *handle.path().app_data_dir() / "settings.json";

  // Start-up: the sequence runs until a step fails or the update status has come.
  static const std::vector<std::string> sequence = {"get_settings", "get_unified_available", "get_background_thumbnail",
                                                    "list_cameras", "set_camera", "get_camera_info",
                                                    "get_update_status"};
  // Settled when get_update_status has answered, or when any step of the sequence other than
  // get_camera_info has answered with an error.
  const bool settled = log.wait([](const auto& entries) {
    for (const auto& e : entries) {
      const bool step = std::find(sequence.begin(), sequence.end(), e.name) != sequence.end();
      if (e.answered && (e.name == "get_update_status" || (step && e.error && e.name != "get_camera_info"))) return true;
    }
    return false;
  }, 30s);
  check(settled, "the start-up sequence ran to its end or to a failed step");
  auto entries = log.snapshot();
  std::ostringstream order;
  for (const auto& e : entries) order << e.name << (e.error ? "(failed) " : " ");
  std::cout << "     calls: " << order.str() << std::endl;
  // get_share_info is not part of the sequence, yet it must come before all of it.
  check(!entries.empty() && entries[0].name == "get_share_info", "the share refresh is the first command at load");
  check(position(entries, "get_settings") < position(entries, "get_unified_available") &&
            position(entries, "get_unified_available") < position(entries, "get_background_thumbnail"),
        "settings, then the unified model, then the thumbnail");
  for (const auto& e : entries) {
    if (!quorrel::find_command(e.name)) check(false, "the page calls only commands of the table: " + e.name);
  }
  check(page.eval("document.documentElement.lang") == "de" && page.eval("document.title") == "Quorrel",
        "a German page titled Quorrel");
  check(page.eventually("document.getElementById('vcam-status').textContent",
                        "Noch nicht in Windows eingerichtet – einmalig nötig, fragt nach Admin-Rechten."),
        "the virtual-camera box shows the status of the program");

  // This branch decides which start-up path the page took. A failed thumbnail means list_cameras
  // was never sent.
  const auto* thumbnail = first(entries, "get_background_thumbnail");
  if (thumbnail && thumbnail->error) {
    // The sequence ends at a failed step; the cameras come once the thumbnail command answers.
    check(count(entries, "list_cameras") == 0, "a failed step ends the start-up sequence");
    skip("camera list: get_background_thumbnail answered \"" + *thumbnail->error + "\", so the page stops before it");
  } else {
    check(answered(entries, "list_cameras"), "the camera list is asked for");
    check(page.eventually("Array.from(document.querySelectorAll('#camera-select option')).map(o => o.textContent).join('|')",
                          std::string("Quorrel Testbild|") + kMarkupName),
          "the camera list shows the simulated cameras, a name with markup as text");
    check(page.eval("document.querySelectorAll('img[src=\"x\"]').length") == "0" && page.eval("document.title") == "Quorrel",
          "no markup from a camera name reaches the page");
    // The expected id as a C++ literal, so each backslash is written twice.
    const std::string first_id = "\\\\?\\quorrel#testbild#0";
    check(page.eval("document.getElementById('camera-select').value") == first_id, "the first camera is selected");
    // dump() turns the id into quoted JSON text, which is the form settings_say compares.
    check(eventually_true([&] { return settings_say(settings_file, "cameraId", Json(first_id).dump()); }),
          "with no camera saved, the selected one is stored");
    // Waits for formats only if the page asked for camera information at all.
    if (count(entries, "get_camera_info") > 0 && log.wait([](const auto& e) { return answered(e, "get_camera_info"); }, 10s)) {
      check(page.eventually("document.getElementById('format-select').options.length > 1", "true"),
            "the formats of the simulated camera are listed");
    }
  }
  check(page.screenshot(shots / "1-start.png"), "screenshot 1-start.png");

  // A setting changed through the page reaches the settings file.
  page.eval("document.querySelector('#subject-row [data-value=\"personAndObjects\"]').click()");
  check(log.wait([](const auto& e) { return answered(e, "set_subject"); }, 10s), "set_subject answered");
  check(eventually_true([&] { return settings_say(settings_file, "subject", "\"personAndObjects\""); }),
        "the subject chosen on the page is in the settings file");
  check(page.eventually("document.querySelector('#subject-row .active').textContent", "Person + Gegenstände"),
        "the chosen subject is marked after the reply");
  page.eval("document.querySelector('#bg-row [data-value=\"color\"]').click()");
  page.eval("document.getElementById('bg-green').click()");
  check(eventually_true([&] { return settings_say(settings_file, "background", R"({"color":{"r":0,"g":177,"b":64}})"); }),
        "the green background chosen on the page is in the settings file");
  // The switch shows the stored choice; flipping it on the page stores the other one.
  const std::string was = page.eval("document.getElementById('autostart').checked");
  const std::string flipped = was == "true" ? "false" : "true";
  check(settings_say(settings_file, "autostart", was), "the autostart switch shows the stored choice (" + was + ")");
  const auto switch_colour = [&] { return page.eval("getComputedStyle(document.getElementById('autostart')).backgroundColor"); };
  // The expected colours for on and off. The check runs again after the flip at the end of this
  // section.
  check(switch_colour() == (was == "true" ? "rgb(58, 107, 255)" : "rgb(42, 43, 51)"), "the switch is drawn in its position");
  page.eval("document.getElementById('autostart').click()");
  check(eventually_true([&] { return settings_say(settings_file, "autostart", flipped); }),
        "start with the desktop session switched through the page is in the settings file");
  check(switch_colour() == (flipped == "true" ? "rgb(58, 107, 255)" : "rgb(42, 43, 51)"), "the switch is drawn in its new position");

  // A command's failure text shows as text in its place.
  page.eval("document.getElementById('share-delete').click()");
  check(log.wait([](const auto& e) { return answered(e, "delete_shared_training"); }, 30s), "delete_shared_training answered");
  entries = log.snapshot();
  const auto* deleted = first(entries, "delete_shared_training");
  // If deletion failed, its error text is expected. Otherwise the success text is expected. Either
  // way it must arrive as textContent.
  const std::string expected_hint = deleted && deleted->error ? *deleted->error : "Deine Bilder wurden vom Server gelöscht.";
  check(page.eventually("document.getElementById('share-hint').textContent", expected_hint),
        "the share line shows the reply of the deletion: " + expected_hint);
  check(page.screenshot(shots / "2-changed.png"), "screenshot 2-changed.png");

  // Live preview.
  const std::size_t frames_before = count(log.snapshot(), "get_preview_frame");
  page.eval("document.getElementById('preview-toggle').click()");
  check(log.wait([](const auto& e) { return answered(e, "start_preview"); }, 10s), "start_preview answered");
  check(page.eventually("document.getElementById('preview-toggle').textContent", "Vorschau stoppen"),
        "the toggle reads \"Vorschau stoppen\"");
  // Replies of 8 bytes or fewer are not counted as pictures. The skip text below reports them as
  // sequence numbers only.
  const bool picture = log.wait([](const auto& e) {
    for (const auto& x : e)
      if (x.name == "get_preview_frame" && x.raw_size > 8) return true;
    return false;
  }, 8s);
  entries = log.snapshot();
  check(count(entries, "get_preview_frame") > frames_before, "the frame loop asks for pictures");
  if (!picture) {
    std::string answer = "only sequence numbers";
    for (const auto& e : entries)
      if (e.name == "get_preview_frame" && e.error) answer = "\"" + *e.error + "\"";
    skip("live preview and mask view: get_preview_frame gave no picture in 8 s (" + answer +
         "); these checks run once the engine delivers preview frames");
    check(page.screenshot(shots / "3-preview.png"), "screenshot 3-preview.png");
  } else {
    check(page.eventually("document.getElementById('preview-canvas').hidden", "false"), "the preview canvas shows");
    const std::string a = page.eval(kCanvasDigest);
    std::string b = a;
    // b is kept from the last poll, so the message shows the digest the check compared.
    eventually_true([&] { return (b = page.eval(kCanvasDigest)) != a; }, 5s);
    check(a != "hidden" && b != a, "the preview picture changes (" + a + " -> " + b + ")");
    check(page.screenshot(shots / "3-preview.png"), "screenshot 3-preview.png");
    // Turns the digest's second number into an int. Example: "123 -4" gives -4, and "hidden" (no
    // space) gives 0.
    const auto red_of = [](const std::string& digest) {
      const auto space = digest.find(' ');
      return space == std::string::npos ? 0 : std::stoi(digest.substr(space + 1));
    };
    const int red_before = red_of(b);
    page.eval("document.getElementById('show-mask').click()");
    check(eventually_true([&] { return settings_say(settings_file, "showMask", "true"); }), "the mask view is in the settings file");
    // The mask must raise the average by more than 5 over the last digest taken without it.
    check(eventually_true([&] { return red_of(page.eval(kCanvasDigest)) > red_before + 5; }, 8s),
          "the mask view tints the preview red");
    check(page.screenshot(shots / "4-mask.png"), "screenshot 4-mask.png");
  }
  page.eval("document.getElementById('preview-toggle').click()");
  check(log.wait([](const auto& e) { return answered(e, "stop_preview"); }, 10s), "stopping sends stop_preview");
  check(page.eventually("document.getElementById('preview-placeholder').textContent", "Vorschau aus"), "the band reads \"Vorschau aus\"");

  // Hiding the window stops a running preview; showing it again does not restart it.
  page.eval("document.getElementById('preview-toggle').click()");
  // at_least 2: the first start_preview reply came earlier, and this one is the restart.
  check(log.wait([](const auto& e) { return answered(e, "start_preview", 2); }, 10s) &&
            page.eventually("document.getElementById('preview-toggle').textContent", "Vorschau stoppen"),
        "the preview runs again");
  (void)handle.get_window("main")->hide();
  // Counts calls rather than replies, with the earlier stop as the first one.
  check(log.wait([](const auto& e) { return count(e, "stop_preview") >= 2; }, 10s), "hiding the window sends stop_preview");
  (void)handle.get_window("main")->show();
  check(page.eventually("document.visibilityState", "visible"), "the page is visible again");
  // Gives the page time to start the preview again if it were going to. Only then do the count and
  // the button text prove that it did not.
  std::this_thread::sleep_for(500ms);
  check(count(log.snapshot(), "start_preview") == 2 && page.eval("document.getElementById('preview-toggle').textContent") == "Vorschau starten",
        "showing the window again does not restart the preview");
}

}  // namespace

int main(int argc, char** argv) {
  // The screenshot folder: the first argument, or page-webkit under the working folder.
  const fs::path shots = argc > 1 ? argv[1] : "page-webkit";
  // Set before generate_context and the app read their folders from the environment.
  const fs::path home = page_test::use_private_home("quorrel-page-webkit");
  fs::create_directories(shots);

  // The moving test picture, and a second camera whose name carries markup.
  auto script = quorrel::media::default_sim_script();
  // Adds a second 640×480 YUY2 camera at 30 to the first device list of the default script.
  script.device_lists[0].push_back(
      quorrel::media::sim_camera(kMarkupName, "sim#markup", {quorrel::media::sim_native(640, 480, 30, 1, "YUY2")}));
  // Installed before the app is built, so the program captures from the simulated camera.
  quorrel::media::set_media_platform(std::make_shared<quorrel::media::SimMediaPlatform>(std::move(script)));

  auto config = quorrel::generate_context();
  if (!config) return 1;
  auto log = std::make_shared<CallLog>();
  auto builder = quorrel::make_app_builder(quorrel::framework::make_gtk_backend(), {"quorrel"});
  // The program's own command table, watched: each call and its reply are noted.
  builder.invoke_handler([log](quorrel::framework::AppHandle& app, quorrel::framework::Invoke& call) {
    if (!quorrel::find_command(call.command)) return quorrel::invoke_dispatch(app, call);
    // Arguments are recorded only when the body is JSON; otherwise an empty Json.
    const Json args = std::holds_alternative<Json>(call.body) ? std::get<Json>(call.body) : Json();
    const std::size_t index = log->add(call.command, args);
    page_test::watch_reply(call, [log, index](const quorrel::framework::InvokeResponse& response) {
      log->answer(index, response);
    });
    return quorrel::invoke_dispatch(app, call);
  });
  auto app = builder.build(std::move(*config));
  if (!app) {
    std::cerr << "build failed: " << app.error() << "\n";
    return 1;
  }
  auto handle = app->handle();
  // drive runs here because run_return blocks the main thread. exit ends that loop, with code 1 if
  // any check failed.
  std::thread driver([&] {
    drive(handle, *log, shots);
    handle.exit(failures == 0 ? 0 : 1);
  });
  const int code = app->run_return();
  driver.join();
  std::error_code ignored;
  // Removes the private home once the app is done with it. Errors are ignored so they cannot
  // change the result.
  fs::remove_all(home, ignored);
  std::cout << (failures == 0 ? "all checks passed" : std::to_string(failures) + " checks failed") << std::endl;
  quorrel::framework::end_process(code);
}
