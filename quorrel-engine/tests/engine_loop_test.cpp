// The whole engine pass by pass: the simulated camera, the stand-in virtual-camera library,
// the real capture thread and the real frame pipeline (without model files), on a clock
// that moves only when the engine sleeps or a test moves it.
#include "quorrel/engine/engine_loop.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "engine_test_host.hpp"
#include "quorrel/capture/sim_media_platform.hpp"
#include "quorrel/core/thread.hpp"
#include "quorrel/engine/classic_pipeline.hpp"
#include "quorrel/engine/engine_supervisor.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media::SimDevice;
using media::SimMediaPlatform;
using media::SimScript;
using media::sim_camera;
using media::sim_native;
using testing::LogTail;
using testing::TestHost;

// Every simulated device offers three native modes, in this order: 1280x720 MJPG at 30 and at 60
// fps, then 640x360 YUY2. The preview test expects the 640x360 frames and three listed formats,
// and the slow-camera test moves from the 30 fps mode to the 60 fps one.
SimDevice camera(const char* name, const char* link) {
  return sim_camera(name, link, {sim_native(1280, 720, 30, 1, "MJPG"), sim_native(1280, 720, 60, 1, "MJPG"),
                                 sim_native(640, 360, 30, 1, "YUY2")});
}

// Each test gets a fresh host, preview state, camera-request channel and script. Because start
// builds the platform from `script`, a test must change the script before calling start.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the virtual-camera library at a folder under the host root. Tests write "connected"
    // there to play a program using the camera, and they read the frame count back from "frames".
    setenv("QUORREL_VCAM_CONTROL", vcam_dir().c_str(), 1);
    host->install_vcam(QUORREL_VCAM_LIBRARY);
    // One device list holding Cam A first, so the tests that expect "Cam A" to open rely on this
    // order.
    script.device_lists = {{camera("Cam A", "cam-a"), camera("Cam B", "cam-b")}};
    script.record_calls = false;
  }
  void TearDown() override {
    // The run is destroyed before the variable is removed, so the engine still sees the same
    // environment while it shuts down.
    run.reset();
    unsetenv("QUORREL_VCAM_CONTROL");
  }

  fs::path vcam_dir() const { return host->root() / "vcam"; }
  void connect(bool on) { testing::write_file(vcam_dir() / "connected", on ? "1" : "0"); }
  long vcam_frames() const {
    const std::string text = testing::read_file(vcam_dir() / "frames");
    // A missing or empty frames file counts as zero frames, because std::stol would throw on empty
    // text.
    return text.empty() ? 0 : std::stol(text);
  }

  // The platform is made here from the current script, and it overrides any platform in the seams
  // passed in; the other seams, such as the frame work, are kept.
  void start(EngineSeams seams = {}) {
    platform = std::make_shared<SimMediaPlatform>(script);
    seams.platform = platform;
    run.emplace(host, parts, requests, seams);
    run->start();
  }
  // The engine under its supervisor for two runs: the first passes frames until its frame
  // work fails, the second only starts. `after_failure` sees the state the failure left.
  void supervise_two_runs(const EngineSeams& seams, std::atomic<int>& runs,
                          const std::function<void()>& after_failure = {}) {
    // The supervised engine gets its own channel; its sender half is discarded at once, so no
    // camera requests come in.
    EngineRequests guarded(make_channel<CameraInfoRequest>().second);
    supervise_engine(
        guarded, host, parts,
        [&](std::shared_ptr<EngineHost> run_host, const EnginePreview& preview, EngineRequests& reqs) {
          ++runs;
          // The lock stays held for the whole run, because the run reads the receiver that it
          // guards.
          std::unique_lock lock(reqs.mutex);
          EngineRun one(std::move(run_host), preview, reqs.receiver, seams);
          one.start();
          if (runs == 2) return;  // the second run only starts
          // Passes run until the frame work throws. The exception leaves this function, and the
          // supervisor treats that as a failed run.
          for (;;) one.pass();
        },
        [&] {
          if (after_failure) after_failure();
          // This is asked after a failed run. While fewer than two runs have started it asks for a
          // restart, so only the first failure leads to a second run.
          return runs < 2;
        });
  }
  // This is the clock the engine's passes run on. Time moves only when the engine sleeps or a test
  // advances it.
  Clock::Instant now() { return host->pass_clock().now(); }
  bool running() const { return parts.camera_running->load(); }
  void set_settings(const std::function<void(AppState&)>& change) {
    host->settings().update(host->paths(), change);
  }

  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  PreviewState state;
  // Views into `state`, so the test sees the flags and shared values the engine writes.
  EnginePreview parts = EnginePreview::of(state);
  std::pair<Sender<CameraInfoRequest>, Receiver<CameraInfoRequest>> channel = make_channel<CameraInfoRequest>();
  // The receiver the run reads camera requests from; tests send through `channel.first`.
  Receiver<CameraInfoRequest>& requests = channel.second;
  SimScript script;
  std::shared_ptr<SimMediaPlatform> platform;
  std::optional<EngineRun> run;
};

// The log line and the settings page's status carry the loader's own text, never the
// system's wording of why the file could not be loaded.
TEST_F(Engine, AVirtualCameraLibraryThatCannotBeLoadedIsReportedWithTheLoadersText) {
  // Text in place of the library file makes loading fail, so the loader reports its own error
  // text.
  testing::write_file(host->resources() / std::string(vcam_library_file_name()), "not a library");
  LogTail log;
  start();
  EXPECT_EQ(log.count_prefix("Virtuelle Kamera FEHLER: "), 1);
  EXPECT_TRUE(log.has("Virtuelle Kamera FEHLER: LoadLibraryExW failed")) << log.text();
  EXPECT_EQ(parts.shared->vcam_error.get(), "LoadLibraryExW failed");
}

TEST_F(Engine, AProgramOpensTheCameraAfterOneAndAHalfSecondsAndFramesFlowTenSecondsAfterItLeft) {
  LogTail log;
  start();
  EXPECT_TRUE(log.has_prefix("Engine läuft, GPU: ")) << log.text();
  EXPECT_TRUE(log.has("Virtuelle Kamera bereit"));
  // Starting the engine asks the host for exactly one boost.
  EXPECT_EQ(host->boosts.load(), 1);

  connect(true);
  const Clock::Instant connected = now();
  // Waits for the delayed open, with the loop capped at 2 s so that a broken delay fails the test
  // instead of hanging it.
  while (!running()) {
    ASSERT_LT(now() - connected, 2s);
    // The program is not reported as using the virtual camera until the camera has actually
    // opened.
    EXPECT_FALSE(parts.vcam_in_use->load());
    run->pass();
  }
  // Passes 150 ms apart: the tenth after the first sighting is the first at 1.5 s.
  EXPECT_EQ(now() - connected, 1500ms);
  EXPECT_TRUE(parts.vcam_in_use->load());
  EXPECT_TRUE(log.has_prefix("Kamera geöffnet: Cam A ")) << log.text();
  // No model files exist here, so the first open logs the failed load.
  EXPECT_TRUE(log.has_prefix("KI-Modell nicht geladen: ")) << "the models load at the first open";
  run->pass();
  // The pass after the open delivers the first frames to the virtual camera.
  EXPECT_GT(vcam_frames(), 0);

  connect(false);
  run->pass();
  EXPECT_FALSE(parts.vcam_in_use->load());
  const Clock::Instant left = now();  // the last pass that saw the program ran at this instant too
  for (int second = 1; second < 10; ++second) {
    // Advances to exactly one more whole second after the program left, however far the passes
    // themselves moved the clock.
    host->pass_clock().advance(left + std::chrono::seconds(second) - now());
    const long before = vcam_frames();
    run->pass();
    ASSERT_TRUE(running()) << second;
    EXPECT_GT(vcam_frames(), before) << "still sent to the virtual camera after " << second << " s";
  }
  EXPECT_FALSE(log.has("Kamera freigegeben (kein Nutzer mehr)"));
  // At exactly 10 s after the program left, the next pass releases the camera and the run drops
  // its capture.
  host->pass_clock().advance(left + 10s - now());
  run->pass();
  EXPECT_FALSE(running());
  EXPECT_TRUE(log.has("Kamera freigegeben (kein Nutzer mehr)"));
  EXPECT_EQ(run->capture(), nullptr);
}

TEST_F(Engine, FramesOverBudgetStepTheMatteDownWhileAProgramUsesTheVirtualCameraAndHdIsTriedAgainLater) {
  LogTail log;
  start();
  connect(true);
  while (!parts.vcam_in_use->load()) run->pass();
  ASSERT_TRUE(running());
  EXPECT_EQ(run->quality().quality(), MatteQuality::Hd);
  // From here on every frame counts as far over its budget.
  host->pass_clock().tick = 10ms;  // every frame takes far longer than its budget
  // The limit of 300 passes keeps the loop finite. The log shows that 60 of 60 frames over budget
  // lead to exactly one step down from Hd to Sd.
  for (int i = 0; i < 300 && run->quality().fallbacks() == 0; ++i) run->pass();
  EXPECT_EQ(run->quality().fallbacks(), 1u);
  EXPECT_EQ(run->quality().quality(), MatteQuality::Sd);
  EXPECT_EQ(log.count_prefix("Matte: 60/60 Bilder über Budget ("), 1) << log.text();

  host->pass_clock().tick = Clock::Duration::zero();
  // After 300 s with normal frame times, a single pass tries HD again and stays there.
  host->pass_clock().advance(300s);
  run->pass();
  EXPECT_TRUE(log.has("Matte: Versuch mit 720p-Qualität"));
  EXPECT_EQ(run->quality().quality(), MatteQuality::Hd);
}

TEST_F(Engine, ShortAccessesNeverOpenTheCameraAndAreLoggedAtPowersOfTwo) {
  LogTail log;
  start();
  // Each access is seen from 0 to 750 ms and gone at 900 ms, well under the 1.5 s open delay, so
  // the camera never opens. Only accesses #1, #2 and #4 are logged, the powers of two.
  for (int access = 0; access < 4; ++access) {
    connect(true);
    for (int i = 0; i < 6; ++i) run->pass();  // seen from 0 to 750 ms
    connect(false);
    run->pass();  // gone at 900 ms
    run->pass();
  }
  EXPECT_FALSE(running());
  EXPECT_EQ(run->short_accesses(), 4u);
  EXPECT_TRUE(log.has("Kurzer Zugriff auf Quorrel ignoriert (#1, 900 ms)")) << log.text();
  EXPECT_TRUE(log.has("Kurzer Zugriff auf Quorrel ignoriert (#2, 900 ms)"));
  EXPECT_FALSE(log.has_prefix("Kurzer Zugriff auf Quorrel ignoriert (#3"));
  EXPECT_TRUE(log.has("Kurzer Zugriff auf Quorrel ignoriert (#4, 900 ms)"));
  EXPECT_FALSE(log.has_prefix("Kamera geöffnet"));
}

TEST_F(Engine, ThePreviewOpensTheCameraForSmallFramesAndCameraRequestsReachItsThread) {
  start();
  // The preview alone is enough for the first pass to open the camera.
  parts.preview_active->store(true);
  // A stale error set beforehand, to show that opening the camera clears it.
  state.shared->preview_error.set(std::string("alt"));
  run->pass();
  ASSERT_TRUE(running());
  EXPECT_FALSE(state.shared->preview_error.get()) << "an open clears the preview error";
  run->pass();
  const TakenPreview taken = state.shared->wait_for_frame(0, host->clock());
  ASSERT_TRUE(taken.frame);
  // The preview gets frames in the 640x360 mode rather than 1280x720.
  EXPECT_EQ(taken.frame->width, 640u);
  EXPECT_EQ(taken.frame->height, 360u);
  EXPECT_EQ(vcam_frames(), 0) << "nothing goes to the virtual camera for the preview alone";

  // A request about the open camera is answered by its capture thread; one about another
  // camera is dropped, which closes its reply.
  auto [reply, replies] = make_channel<CameraFormatList>();
  auto [other_reply, other_replies] = make_channel<CameraFormatList>();
  // No camera id means the open camera. Cam B is listed but not open, so its request is dropped.
  ASSERT_TRUE(channel.first.send(CameraInfoRequest{std::nullopt, std::move(reply)}));
  ASSERT_TRUE(channel.first.send(CameraInfoRequest{std::string("cam-b"), std::move(other_reply)}));
  run->pass();
  run->pass();
  auto list = replies.recv_for(5s);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->formats.size(), 3u);
  // The dropped request takes its reply sender with it, so the reply channel ends without a value.
  EXPECT_FALSE(other_replies.recv_for(5s));
  EXPECT_TRUE(other_replies.finished());
}

TEST_F(Engine, ADumpFileOpensTheCameraAndSendsFramesAFolderNamedDumpDoesNot) {
  start();
  // A dump directory with content inside is no request, so the camera stays closed.
  fs::create_directories(host->root() / "logs" / "dump" / "x");
  run->pass();
  EXPECT_FALSE(running());

  fs::remove_all(host->root() / "logs" / "dump");
  // A dump file opens the camera in the next pass, and in the pass after that frames reach the
  // virtual camera even though no program is connected.
  testing::write_file(host->root() / "logs" / "dump", "");
  run->pass();
  EXPECT_TRUE(running());
  run->pass();
  EXPECT_GT(vcam_frames(), 0);
}

TEST_F(Engine, ACameraThatStopsDeliveringIsReportedClosedAndOpenedAgain) {
  LogTail log;
  start();
  parts.preview_active->store(true);
  run->pass();
  ASSERT_TRUE(running());
  // Makes the engine's waits last 100 ms of real time, so it gives up on the stuck read quickly.
  // The value is raised to 5 s again before the reopen.
  host->pass_clock().real_wait = 100ms;
  // The camera's next read blocks until the test releases it.
  platform->queue_reads("cam-a", {media::SimRead{.blocks = true}});
  // Lets the stuck read go once the engine has given up on it, so the capture thread ends.
  std::atomic<bool> done{false};
  // Waits until the engine reports the stuck camera, or until the test gives up, and then frees
  // the read so the capture thread can end.
  std::thread unblock([&] {
    while (!done && !state.shared->preview_error.get()) std::this_thread::sleep_for(5ms);
    platform->release_blocked_reads("cam-a");
  });
  // At most five passes, ending early once the camera is closed.
  for (int i = 0; i < 5 && running(); ++i) run->pass();
  done = true;
  unblock.join();
  EXPECT_FALSE(running());
  EXPECT_TRUE(log.has("Kamera Frame FEHLER: Kamera liefert keine Bilder mehr")) << log.text();
  EXPECT_EQ(state.shared->preview_error.get(), "Kamera liefert keine Bilder mehr");
  host->pass_clock().real_wait = 5s;
  // The next pass opens the camera again and clears the error it reported.
  run->pass();
  EXPECT_TRUE(running());
  EXPECT_FALSE(state.shared->preview_error.get());
}

class IdleWork final : public FrameWork {
 public:
  // Doing nothing on load keeps model loading, and the notes it writes, out of the test.
  void load(EngineRun&) override {}
  void process(EngineRun&, PassFrame&) override {}
};

TEST_F(Engine, AMissingSavedCameraIsReplacedWithANoteAndTakenBackWhenItReturns) {
  LogTail log;
  // Only Cam B is attached, while the settings name cam-a as the saved camera.
  script.device_lists = {{camera("Cam B", "cam-b")}};
  set_settings([](AppState& s) { s.cameraId = "cam-a"; });
  // Without model loading, whose notes would replace the camera note.
  start(EngineSeams{nullptr, [] { return std::make_unique<IdleWork>(); }});
  // A stale camera note, which the substitute's note must replace.
  state.shared->engine_note.set(std::string("Kamera: alt"));
  parts.preview_active->store(true);
  run->pass();
  ASSERT_TRUE(running());
  EXPECT_TRUE(log.has("Gespeicherte Kamera nicht angeschlossen, nutze die vorhandene"));
  EXPECT_EQ(state.shared->engine_note.get(), "Kamera: gespeicherte Kamera nicht angeschlossen, nutze Cam B");

  // Listed again but busy: the substitute keeps running, no close and reopen.
  platform->set_devices({camera("Cam A", "cam-a"), camera("Cam B", "cam-b")});
  // Access denied ends the attempts on a device: one failed activation per check.
  platform->add_failure(
      {.call = media::SimCall::ActivateObject, .code = kCodeAccessDenied, .device = "cam-a", .times = 2});
  for (int check = 0; check < 2; ++check) {
    // Each check comes 5 s after the one before, and the two checks use up the two access-denied
    // failures on cam-a.
    host->pass_clock().advance(5s);
    run->pass();
    EXPECT_TRUE(running());
  }
  // Still only one open: the substitute was never closed and reopened.
  EXPECT_EQ(log.count_prefix("Kamera geöffnet: "), 1) << log.text();
  EXPECT_EQ(run->camera_name(), "Cam B");

  // Free again: the next check switches back and the camera note goes.
  host->pass_clock().advance(5s);
  run->pass();
  EXPECT_TRUE(log.has("Gespeicherte Kamera wieder da, wechsle zurück")) << log.text();
  EXPECT_EQ(run->camera_name(), "Cam A");
  EXPECT_FALSE(state.shared->engine_note.get());
  EXPECT_TRUE(running());
}

TEST_F(Engine, TheProgramsOwnVirtualCameraIsNeverTakenAsInput) {
  LogTail log;
  // The program's own virtual camera is listed first, yet Cam B is opened.
  script.device_lists = {{camera("Quorrel Virtual Camera", "\\\\?\\root#image#0000#{quorrel}"),
                          camera("Cam B", "cam-b")}};
  start();
  parts.preview_active->store(true);
  run->pass();
  ASSERT_TRUE(running());
  EXPECT_EQ(run->camera_name(), "Cam B");
  EXPECT_FALSE(log.has_prefix("Kamera geöffnet: Quorrel"));
}

TEST_F(Engine, ASlowCameraSwitchesToAFasterModeOfTheSavedCameraOnly) {
  LogTail log;
  script.pace_frames = true;  // the camera's own rate in real time, which the clock hardly sees
  // The saved mode is 1280x720 at 30 fps. The camera also offers 60 fps at that size, which the
  // switch moves to.
  set_settings([](AppState& s) { s.cameraFormat = CameraFormatChoice{1280, 720, 30.0f}; });
  start();
  parts.preview_active->store(true);
  run->pass();
  ASSERT_TRUE(running());
  // One millisecond short of six seconds, the measured rate does not yet trigger a switch.
  host->pass_clock().advance(5999ms);
  run->pass();
  EXPECT_FALSE(parts.reopen_camera->load()) << "not before six whole seconds";
  host->pass_clock().advance(1ms);
  run->pass();
  EXPECT_TRUE(log.has_prefix("Kamera liefert nur ")) << log.text();
  EXPECT_EQ(log.count_ending(" statt 30 Bilder/s, wechsle auf 1280x720 mit 60 fps"), 1) << log.text();
  // The faster mode is stored in the settings held in memory and in the settings file on disk.
  EXPECT_EQ(host->settings().clone().cameraFormat, (CameraFormatChoice{1280, 720, 60.0f}));
  EXPECT_EQ(load_settings(host->paths()).cameraFormat, (CameraFormatChoice{1280, 720, 60.0f}));
  EXPECT_TRUE(parts.reopen_camera->load());
  // The reopen flag is taken by the next pass, which opens the camera a second time in the 60 fps
  // mode.
  run->pass();
  EXPECT_FALSE(parts.reopen_camera->load());
  EXPECT_EQ(log.count_prefix("Kamera geöffnet: "), 2);
  EXPECT_EQ(run->camera_mode()->fps, 60.0f);
}

TEST_F(Engine, AFormatMeasuredOnASubstituteCameraIsNotStored) {
  LogTail log;
  script.pace_frames = true;
  // Only the substitute is attached, while the saved camera is cam-a in its 30 fps mode.
  script.device_lists = {{camera("Cam B", "cam-b")}};
  set_settings([](AppState& s) {
    s.cameraId = "cam-a";
    s.cameraFormat = CameraFormatChoice{1280, 720, 30.0f};
  });
  start();
  parts.preview_active->store(true);
  run->pass();
  ASSERT_TRUE(running());
  // Two checks, six seconds apart, both on the substitute; neither may report the rate or change
  // the saved format.
  host->pass_clock().advance(6s);
  run->pass();
  host->pass_clock().advance(6s);
  run->pass();
  EXPECT_FALSE(log.has_prefix("Kamera liefert nur ")) << log.text();
  EXPECT_EQ(host->settings().clone().cameraFormat, (CameraFormatChoice{1280, 720, 30.0f}));
  EXPECT_FALSE(parts.reopen_camera->load());
}

// A frame work whose first frame fails as a broken model would.
class FailingWork final : public FrameWork {
 public:
  void load(EngineRun&) override {}
  // Every call fails, so the first processed frame ends the run.
  void process(EngineRun&, PassFrame&) override { throw std::runtime_error("model exploded"); }
};

TEST_F(Engine, AFailureRestartsTheEngineWithItsLogLinesPreviewErrorAndANewVirtualCamera) {
  LogTail log;
  // The platform is built by hand, because this test runs the engine under its supervisor instead
  // of through start.
  platform = std::make_shared<SimMediaPlatform>(script);
  EngineSeams seams;
  seams.platform = platform;
  seams.frame_work = [] { return std::make_unique<FailingWork>(); };
  // With the preview active, the first run opens the camera and processes a frame, which then
  // fails.
  parts.preview_active->store(true);

  std::atomic<int> runs{0};
  bool running_after_failure = true;
  std::optional<std::string> error_after_failure;
  const Clock::Instant begin = now();
  // The thread's name appears in the panic line the test looks for.
  std::thread engine = spawn_named("quorrel-engine", [&] {
    supervise_two_runs(seams, runs, [&] {
      running_after_failure = parts.camera_running->load();
      error_after_failure = parts.shared->preview_error.get();
    });
  });
  engine.join();

  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(running_after_failure);
  // After the failure the camera is closed and the preview shows the restart message.
  EXPECT_EQ(error_after_failure, "Interner Fehler – Kamera wird neu gestartet");
  const auto lines = log.lines();
  const auto at = [&](std::string_view prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with(prefix)) return static_cast<int>(i);
    return -1;
  };
  const int panic = at("PANIC in Thread 'quorrel-engine': model exploded");
  const int restart = at("Engine nach Panic neu gestartet");
  ASSERT_GE(panic, 0) << log.text();
  // The restart is logged on the line right after the panic.
  EXPECT_EQ(restart, panic + 1);
  EXPECT_EQ(log.count_prefix("Engine läuft, GPU: "), 2);
  EXPECT_EQ(log.count_prefix("Virtuelle Kamera bereit"), 2) << "the first run's camera was deleted";
  EXPECT_FALSE(parts.shared->vcam_error.get());
  EXPECT_EQ(now() - begin, 2s) << "one second after each run";
}

// Plays an analysis thread stuck in a job whose model never returns.
struct StuckAnalysis {
  // The receiving end of the jobs, kept here for the stuck thread; the work checks it to learn
  // whether its job arrived.
  std::optional<Receiver<AnalysisJob>> jobs;
  std::optional<Sender<AnalysisResult>> results;
  // Shared with the exchange. The test marks it ended only after supervision has finished.
  std::shared_ptr<AnalysisThreadEnd> end = std::make_shared<AnalysisThreadEnd>();
  std::atomic<bool> job_taken{false};
};

// A frame work whose first frame hands the analysis thread its job and then fails.
class StuckAnalysisWork final : public FrameWork {
 public:
  explicit StuckAnalysisWork(StuckAnalysis& thread) : thread_(thread) {}
  // Builds both channels, gives the stuck thread its ends, and hands the other ends to the
  // exchange together with the shared end marker and the host clock.
  void load(EngineRun& run) override {
    auto [job_tx, job_rx] = make_channel<AnalysisJob>();
    auto [result_tx, result_rx] = make_channel<AnalysisResult>();
    thread_.jobs.emplace(std::move(job_rx));
    thread_.results.emplace(std::move(result_tx));
    exchange_.emplace(AnalysisLink{std::move(job_tx), std::move(result_rx), thread_.end, &run.host().clock()});
  }
  void process(EngineRun&, PassFrame&) override {
    exchange_->submit(AnalysisJob{});
    // Records whether the submitted job reached the thread's side before the frame fails.
    thread_.job_taken = thread_.jobs->try_recv().has_value();
    throw std::runtime_error("model exploded");
  }

 private:
  StuckAnalysis& thread_;
  std::optional<AnalysisExchange> exchange_;
};

TEST_F(Engine, AnAnalysisJobThatNeverReturnsDoesNotHoldUpTheRestart) {
  LogTail log;
  StuckAnalysis stuck;
  platform = std::make_shared<SimMediaPlatform>(script);
  EngineSeams seams;
  seams.platform = platform;
  seams.frame_work = [&stuck] { return std::make_unique<StuckAnalysisWork>(stuck); };
  parts.preview_active->store(true);

  std::atomic<int> runs{0};
  std::atomic<bool> supervised{false};
  std::thread engine = spawn_named("quorrel-engine", [&] {
    supervise_two_runs(seams, runs);
    supervised = true;
  });
  // Once the job is stuck, time moves on for the waits at the end of the run.
  Clock::Instant give_up = Clock::Instant::max();
  // Once the job is stuck, the engine clock moves 100 ms for each millisecond of real time. The
  // loop stops when supervision ends or after 60 s of engine time.
  while (!supervised && now() < give_up) {
    if (stuck.job_taken && give_up == Clock::Instant::max()) give_up = now() + 60s;
    if (stuck.job_taken) host->pass_clock().advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(supervised) << "the end of the run still waits for the stuck job";
  // Marked ended only after supervision finished, so the restart could not have waited for it.
  stuck.end->mark_ended();  // the job returns at last
  engine.join();

  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(log.has("Engine nach Panic neu gestartet")) << log.text();
  EXPECT_EQ(log.count_prefix("Engine läuft, GPU: "), 2);
  // The thread finds the engine's side gone when its job returns.
  EXPECT_FALSE(stuck.results->send(AnalysisResult{}));
}

}  // namespace
}  // namespace quorrel
