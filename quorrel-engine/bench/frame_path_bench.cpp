// The engine's own pass over one camera frame (run_frame_pipeline as the loop calls it) on
// the simulated camera's picture with the stand-in models, split into the network's share
// and our own work, with the heap bytes our code allocates per frame, the page faults of a
// pass and the stage table.
//
// The network's share is the bare session run on inputs prepared beforehand, timed right
// after each pass; likewise the virtual-camera library's own hand-over (the stand-in writes
// a file per frame), handed the same converted picture again. ours_ms is the median of
// (pass − network − library) over the iterations. With QUORREL_BENCH_THREADS set, the
// processor time by thread group of the pass, the bare run and the hand-over is added
// (see thread_times.hpp).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quorrel/capture/sim_media_platform.hpp"
#include "quorrel/core/channel.hpp"
#include "quorrel/core/frame.hpp"
#include "quorrel/core/matting.hpp"
#include "quorrel/core/session.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/unified.hpp"
#include "quorrel/core/worker_pool.hpp"
#include "quorrel/engine/engine_host.hpp"
#include "quorrel/engine/frame_pipeline.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/engine/virtual_camera.hpp"
#include "quorrel/testing/temp_dir.hpp"
#include "quorrel/testing/test_data.hpp"
#include "thread_times.hpp"

namespace {
std::atomic<uint64_t> g_allocated{0};
}  // namespace

// The replacements below pair malloc with free; the compiler cannot see that through new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts what our code allocates through operator new (the runtime's own allocations go
// through malloc and are not counted).
void* operator new(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quorrel;

class BenchHost final : public EngineHost {
 public:
  BenchHost() : paths_(dir_.path() / "data", dir_.path() / "logs"), settings_(AppState{}) {}
  SharedSettings& settings() override { return settings_; }
  const AppPaths& paths() const override { return paths_; }
  std::filesystem::path resolve_resource(std::string_view, const std::filesystem::path& fallback) const override {
    return fallback;
  }
  std::string package_version() const override { return "bench"; }
  void offer_share(const std::string&, std::span<const uint8_t>, uint32_t, uint32_t) override {}
  void boost_thread_priority() override {}
  Clock& clock() override { return system_clock(); }

 private:
  testing::TempDir dir_;
  FixedAppPaths paths_;
  SharedSettings settings_;
};

Frame camera_picture(uint32_t width, uint32_t height) {
  Frame frame;
  frame.width = width;
  frame.height = height;
  frame.rgba.resize(std::size_t{width} * height * 4);
  media::render_test_pattern(frame.rgba, width, height, std::size_t{width} * 4, 42);
  bgra_to_rgba_inplace(frame.rgba);
  return frame;
}

// FNV-1a over the bytes.
uint64_t fnv(uint64_t h, std::span<const uint8_t> bytes) {
  for (const uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// With QUORREL_FRAME_DIGEST set, a digest of the mattes and pictures of a fixed number of
// passes goes to standard error: kernels that must keep their bytes are checked against a
// build from before the change.
template <class RunPass>
void print_digest_if_asked(const char* name, const PipelineLoopState& loop, PreviewShared& preview,
                           const RunPass& run_pass) {
  if (std::getenv("QUORREL_FRAME_DIGEST") == nullptr) return;
  uint64_t h = 14695981039346656037ull;
  for (int i = 0; i < 12; ++i) {
    run_pass();
    if (loop.last_alpha) h = fnv(h, *loop.last_alpha);
    std::lock_guard lock(preview.frame_mutex);
    if (const auto& frame = preview.frame_slot.frame) {
      h = fnv(h, frame->rgba);
      if (frame->alpha) h = fnv(h, *frame->alpha);
      if (frame->foreground) h = fnv(h, *frame->foreground);
    }
  }
  std::fprintf(stderr, "digest %s %016llx\n", name, static_cast<unsigned long long>(h));
}

// The benchmark's own pool's threads, as ScopedWorkers names them.
constexpr std::string_view kWorkerPrefix = "quorrel-test-worker-";

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// What a frame-path benchmark reports: our own time per pass (the pass minus the bare
// network run on the same inputs right after it), the network's, heap bytes per pass and
// the mean stage table.
struct PassTimes {
  std::vector<double> ours, network, library;
  std::array<double, kStageCount> stages{};
  uint64_t allocated = 0;
  long faults = 0;
  // With QUORREL_BENCH_THREADS set: the processor time by thread group of the pass together
  // with the bare network run and the library's hand-over after it, summed.
  const bool thread_times = std::getenv("QUORREL_BENCH_THREADS") != nullptr;
  bench::ThreadTimes threads{};

  // Page faults of the whole process so far (fresh or returned memory touched again).
  static long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  }

  void measure(EngineState& state, PipelineLoopState& loop, PipelineLinks& links, AppState& snapshot, FramePass pass,
               Session& session, const std::vector<InputTensor>& inputs, const std::vector<std::string>& names,
               VirtualCamera* vcam = nullptr) {
    const uint64_t before = g_allocated.load(std::memory_order_relaxed);
    const long faults_before = minor_faults();
    const bench::ThreadTimes threads_before = thread_times ? bench::sample_thread_times(kWorkerPrefix) : threads;
    const auto t0 = std::chrono::steady_clock::now();
    const auto outcome = run_frame_pipeline(state, loop, links, snapshot, std::move(pass));
    const auto t1 = std::chrono::steady_clock::now();
    allocated += g_allocated.load(std::memory_order_relaxed) - before;
    faults += minor_faults() - faults_before;
    if (outcome != PassOutcome::Processed) throw std::runtime_error("frame not processed");
    auto bare = session.run(inputs, names);
    const auto t2 = std::chrono::steady_clock::now();
    if (!bare) throw std::runtime_error(bare.error());
    if (vcam != nullptr) vcam->send_converted();
    const auto t3 = std::chrono::steady_clock::now();
    // Read only after the bare run: reading the figures between the pass and the bare run
    // delays the bare run enough to change its time.
    if (thread_times) {
      const bench::ThreadTimes spent = bench::sample_thread_times(kWorkerPrefix) - threads_before;
      for (std::size_t i = 0; i < bench::kThreadGroups; ++i) {
        threads[i].run_ms += spent[i].run_ms;
        threads[i].wait_ms += spent[i].wait_ms;
      }
    }
    const double pass_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double net_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    const double library_ms = std::chrono::duration<double, std::milli>(t3 - t2).count();
    ours.push_back(pass_ms - net_ms - library_ms);
    network.push_back(net_ms);
    library.push_back(library_ms);
    for (std::size_t i = 0; i < kStageCount; ++i)
      stages[i] += std::chrono::duration<double, std::milli>(state.stage_times.times[i]).count();
  }

  void report(benchmark::State& bench) const {
    const double n = static_cast<double>(bench.iterations());
    bench.counters["ours_ms"] = median(ours);
    bench.counters["network_ms"] = median(network);
    if (!library.empty()) bench.counters["vcam_lib_ms"] = median(library);
    bench.counters["alloc_kib"] = static_cast<double>(allocated) / 1024.0 / n;
    bench.counters["faults"] = static_cast<double>(faults) / n;
    for (std::size_t i = 0; i < kStageCount; ++i) bench.counters[std::string(kStageNames[i])] = stages[i] / n;
    if (thread_times) {
      static constexpr const char* kGroups[] = {"caller", "workers", "others"};
      for (std::size_t i = 0; i < bench::kThreadGroups; ++i) {
        bench.counters[std::string(kGroups[i]) + "_cpu"] = threads[i].run_ms / n;
        bench.counters[std::string(kGroups[i]) + "_rq"] = threads[i].wait_ms / n;
      }
    }
  }
};

void frame_path_unified(benchmark::State& bench, uint32_t width, uint32_t height) {
  // The program's pool: three workers beside the engine thread, which takes its share too.
  pool::ScopedWorkers workers(4);
  BenchHost host;
  PreviewShared preview;
  const auto model_file = testing::stand_in_model("unified.onnx");
  auto model = UnifiedModel::create(model_file);
  if (!model) throw std::runtime_error(model.error());
  EngineState state(system_clock().now(), std::nullopt);
  state.unified_model = std::move(*model);

  // The bare network with the inputs the runner would give it.
  auto options = new_session_builder();
  auto session = Session::load(std::move(*options), model_file);
  if (!session) throw std::runtime_error(session.error());
  const Frame camera = camera_picture(width, height);
  const int64_t nw = state.unified_model->input_width(), nh = state.unified_model->input_height();
  const std::vector<float> planes = resize_normalize(camera.rgba, width, height, static_cast<uint32_t>(nw),
                                                     static_cast<uint32_t>(nh));
  const std::vector<float> prev(static_cast<std::size_t>(nw * nh), 0.0f);
  const std::vector<InputTensor> inputs{InputTensor::f32("image", planes, {1, 3, nh, nw}),
                                        InputTensor::f32("prev", prev, {1, 1, nh, nw})};
  const std::vector<std::string> names{"alpha"};

  AppState snapshot;
  snapshot.engine = EngineChoice::Unified;
  PipelineLoopState loop;
  PipelineLinks links{host, preview, {}, {}, nullptr, nullptr};

  print_digest_if_asked(("unified/" + std::to_string(width) + "x" + std::to_string(height)).c_str(), loop, preview, [&] {
    loop.last_processed.reset();
    FramePass pass;
    pass.frame = camera;
    pass.preview_active = true;
    run_frame_pipeline(state, loop, links, snapshot, std::move(pass));
  });

  PassTimes times;
  for (auto _ : bench) {
    loop.last_processed.reset();  // the 29 ms limit would drop back-to-back frames
    state.stage_times.clear();
    FramePass pass;
    pass.frame = camera;
    pass.preview_active = true;
    times.measure(state, loop, links, snapshot, std::move(pass), *session, inputs, names);
  }
  times.report(bench);
}

// The classic path: the matting network on the small frame (standard quality), an analysis
// thread that answers every job at once with fixed person and object masks (so that the
// clean plate, the refinement and the object merge do their full work), the blurred
// background and, at 1280x720, the stand-in virtual camera.
// `paced`: one pass every 33 ms as the camera delivers them, so that what the allocator and
// the caches do between frames counts as it does in the program.
void frame_path_classic(benchmark::State& bench, uint32_t width, uint32_t height, bool paced = false) {
  // The program's pool: three workers beside the engine thread, which takes its share too.
  pool::ScopedWorkers workers(4);
  BenchHost host;
  PreviewShared preview;
  const auto model_file = testing::stand_in_model("matting.onnx");
  auto model = MattingModel::create(model_file);
  if (!model) throw std::runtime_error(model.error());

  auto [job_tx, job_rx] = make_channel<AnalysisJob>();
  auto [result_tx, result_rx] = make_channel<AnalysisResult>();
  std::thread answerer([jobs = std::move(job_rx), results = std::move(result_tx)]() mutable {
    AnalysisResult answer;
    answer.person_mask = std::vector<uint8_t>(std::size_t{kSmallWidth} * kSmallHeight, 0);
    answer.objects_mask = std::vector<uint8_t>(std::size_t{kSmallWidth} * kSmallHeight, 0);
    for (uint32_t y = 72; y < kSmallHeight; ++y) {
      for (uint32_t x = 213; x < 427; ++x) (*answer.person_mask)[y * kSmallWidth + x] = 240;
      for (uint32_t x = 430; x < 500 && y < 200; ++x) (*answer.objects_mask)[y * kSmallWidth + x] = 230;
    }
    while (jobs.recv()) {
      if (!results.send(answer)) break;
    }
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{answerer};

  std::optional<EngineState> state;
  state.emplace(system_clock().now(), AnalysisLink{std::move(job_tx), std::move(result_rx), nullptr});
  state->classic.matting_model = std::move(*model);

  std::optional<VirtualCamera> vcam;
  const bool to_vcam = width == kFullWidth && height == kFullHeight;
  if (to_vcam) {
    auto camera = VirtualCamera::create(QUORREL_VCAM_LIBRARY);
    if (!camera) throw std::runtime_error(camera.error());
    vcam = std::move(*camera);
  }

  // The bare network with the inputs the matting model gives it at the small size.
  auto options = new_session_builder();
  auto session = Session::load(std::move(*options), model_file);
  if (!session) throw std::runtime_error(session.error());
  const Frame camera = camera_picture(width, height);
  const Frame small = to_vcam ? Frame{resize_rgba_bytes(camera.rgba, width, height, kSmallWidth, kSmallHeight),
                                      std::nullopt, std::nullopt, kSmallWidth, kSmallHeight}
                              : camera;
  const std::size_t plane = std::size_t{kSmallWidth} * kSmallHeight;
  std::vector<float> src(plane * 3);
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) src[c * plane + i] = static_cast<float>(small.rgba[i * 4 + c]) * 0.003921569f;
  }
  std::vector<Tensor> states;  // as they look after the first frame
  for (int64_t k = 1; k <= 4; ++k) states.push_back(Tensor::zeros(ElementType::float32, {1, k, 2, 2}));
  const float ratio = downsample_ratio(kSmallWidth, kSmallHeight, 480);
  std::vector<InputTensor> inputs{InputTensor::f32("src", src, {1, 3, kSmallHeight, kSmallWidth})};
  for (int k = 0; k < 4; ++k) inputs.push_back(states[k].as_input("r" + std::to_string(k + 1) + "i"));
  inputs.push_back(InputTensor::f32("downsample_ratio", {&ratio, 1}, {1}));
  const std::vector<std::string> names{"pha", "fgr", "r1o", "r2o", "r3o", "r4o"};

  AppState snapshot;
  snapshot.engine = EngineChoice::Classic;
  snapshot.subject = SubjectMode::PersonAndObjects;
  PipelineLoopState loop;
  PipelineLinks links{host, preview, {}, {}, vcam ? &*vcam : nullptr, nullptr};
  auto pass_of = [&] {
    FramePass pass;
    pass.frame = camera;
    pass.send_to_vcam = to_vcam;
    pass.preview_active = true;
    return pass;
  };
  // The first pass creates the matting session for the size and fills the steady-state buffers.
  for (int i = 0; i < 3; ++i) {
    loop.last_processed.reset();
    loop.over_budget = false;
    run_frame_pipeline(*state, loop, links, snapshot, pass_of());
  }
  print_digest_if_asked(("classic/" + std::to_string(width) + "x" + std::to_string(height)).c_str(), loop, preview, [&] {
    loop.last_processed.reset();
    loop.over_budget = false;
    run_frame_pipeline(*state, loop, links, snapshot, pass_of());
  });

  PassTimes times;
  auto next_frame = std::chrono::steady_clock::now();
  for (auto _ : bench) {
    loop.last_processed.reset();  // the 29 ms limit would drop back-to-back frames
    loop.over_budget = false;     // a slow machine must not turn the pass into a matte reuse
    state->stage_times.clear();
    if (paced) std::this_thread::sleep_until(next_frame);
    next_frame = std::chrono::steady_clock::now() + std::chrono::milliseconds(33);
    times.measure(*state, loop, links, snapshot, pass_of(), *session, inputs, names, vcam ? &*vcam : nullptr);
  }
  times.report(bench);
  state.reset();  // closes the job channel: the answerer ends
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_FramePath/classic/1280x720",
                               [](benchmark::State& bench) { frame_path_classic(bench, 1280, 720); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_FramePath/classic/1280x720/paced",
                               [](benchmark::State& bench) { frame_path_classic(bench, 1280, 720, true); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("BM_FramePath/classic/640x360",
                               [](benchmark::State& bench) { frame_path_classic(bench, 640, 360); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_FramePath/unified/640x360",
                               [](benchmark::State& bench) { frame_path_unified(bench, 640, 360); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
