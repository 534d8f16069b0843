// Per-frame scaling ratios at real sizes, ours next to OpenCV's resize on the same input,
// with the same number of threads on both sides: the shared pool (3 workers and the
// caller) against 4 OpenCV threads, and one thread against one. Area interpolation for
// shrinking, linear for enlarging. Ours returns a new buffer each call (allocated and
// zeroed inside the timed loop); OpenCV writes into an output it keeps between calls.
// The "rgba_into" cases run the triangle filter into an output kept between calls too.
// The triangle filter (the rgba and luma cases without a fast path) always runs on the
// calling thread, so there its lines with 4 threads are one thread of ours against four.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorrel/core/lowlight.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/worker_pool.hpp"

#ifdef QUORREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace quorrel {
namespace {

struct Ratio {
  uint32_t sw, sh, dw, dh;
};

// The blurred background's shrinks (by 8 and 4) and enlargement among them. The last one
// has no fast path: RGBA goes to the triangle filter, masks (scaled with
// resize_channels, as model outputs are) to the bilinear filter.
constexpr Ratio kRatios[] = {{1280, 720, 640, 360}, {1920, 1080, 1280, 720}, {640, 360, 1280, 720},
                             {160, 90, 1280, 720},  {1280, 720, 160, 90},    {640, 360, 160, 90},
                             {320, 320, 1280, 720}};
// Ratios without a fast path, for the triangle filter of resize_rgba_bytes and resize_luma
// (the "luma" cases): enlarging from a square camera picture, and shrinking.
constexpr Ratio kTriangleRatios[] = {{320, 320, 1280, 720}, {1280, 720, 960, 540}};

enum class Kind { rgba, rgba_into, mask, luma };

std::vector<uint8_t> test_picture(uint32_t w, uint32_t h, uint32_t channels) {
  std::mt19937 rng(w * 7 + h + channels);
  std::uniform_int_distribution<int> noise(0, 31);
  std::vector<uint8_t> px(std::size_t{w} * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c)
        px[(std::size_t{y} * w + x) * channels + c] = static_cast<uint8_t>((x * 3 + y * 5 + c * 40) / 4 + noise(rng));
  return px;
}

// Our times per call of each case so far, with the iteration count of their run. The
// library also runs each case a few times with fewer iterations to size the real runs
// (the first one cold); only the runs with the most iterations count, and their median
// stands next to OpenCV's time.
struct Took {
  benchmark::IterationCount iterations;
  double seconds;
};

std::map<std::string, std::vector<Took>>& our_seconds() {
  static std::map<std::string, std::vector<Took>> m;
  return m;
}

double median(const std::vector<Took>& runs) {
  benchmark::IterationCount most = 0;
  for (const Took& t : runs) most = std::max(most, t.iterations);
  std::vector<double> v;
  for (const Took& t : runs)
    if (t.iterations == most) v.push_back(t.seconds);
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

template <class F>
double timed_loop(benchmark::State& state, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) f();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return state.iterations() ? took.count() / static_cast<double>(state.iterations()) : 0.0;
}

void bench_ours(benchmark::State& state, Ratio r, Kind kind, unsigned threads, std::string key) {
  const uint32_t channels = kind == Kind::rgba || kind == Kind::rgba_into ? 4 : 1;
  const std::vector<uint8_t> src = test_picture(r.sw, r.sh, channels);
  std::unique_ptr<pool::ScopedWorkers> single;
  if (threads == 1) single = std::make_unique<pool::ScopedWorkers>(1);
  std::vector<uint8_t> kept;
  const double took = timed_loop(state, [&] {
    if (kind == Kind::rgba_into) {
      resize_rgba_bytes_into(src, r.sw, r.sh, r.dw, r.dh, kept);
      benchmark::DoNotOptimize(kept.data());
      return;
    }
    auto out = kind == Kind::rgba   ? resize_rgba_bytes(src, r.sw, r.sh, r.dw, r.dh)
               : kind == Kind::luma ? resize_luma(src, r.sw, r.sh, r.dw, r.dh)
                                    : resize_channels(src, r.sw, r.sh, 1, r.dw, r.dh);
    benchmark::DoNotOptimize(out.data());
  });
  our_seconds()[key].push_back({state.iterations(), took});
}

#ifdef QUORREL_HAVE_OPENCV
void bench_opencv(benchmark::State& state, Ratio r, Kind kind, unsigned threads, std::string key) {
  const uint32_t channels = kind == Kind::rgba || kind == Kind::rgba_into ? 4 : 1;
  const std::vector<uint8_t> src = test_picture(r.sw, r.sh, channels);
  const cv::Mat in(static_cast<int>(r.sh), static_cast<int>(r.sw), CV_8UC(static_cast<int>(channels)),
                   const_cast<uint8_t*>(src.data()));
  cv::Mat out;
  const int interpolation = r.dw < r.sw ? cv::INTER_AREA : cv::INTER_LINEAR;
  const int previous = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(threads));
  const double cv_seconds = timed_loop(state, [&] {
    cv::resize(in, out, cv::Size(static_cast<int>(r.dw), static_cast<int>(r.dh)), 0, 0, interpolation);
    benchmark::DoNotOptimize(out.data);
  });
  cv::setNumThreads(previous);
  const double ours = median(our_seconds()[key]);
  state.counters["ours_us"] = ours * 1e6;
  state.counters["opencv_us"] = cv_seconds * 1e6;
  state.counters["ours/opencv"] = cv_seconds > 0 ? ours / cv_seconds : 0.0;
}
#endif

void register_case(Ratio r, Kind kind, unsigned threads) {
  const char* name = kind == Kind::rgba        ? "rgba_"
                     : kind == Kind::rgba_into ? "rgba_into_"
                     : kind == Kind::luma      ? "luma_"
                                               : "mask_";
  const std::string key = name + std::to_string(r.sw) + "x" + std::to_string(r.sh) + "_to_" + std::to_string(r.dw) +
                          "x" + std::to_string(r.dh) + "/threads:" + std::to_string(threads);
  benchmark::RegisterBenchmark(("ours/" + key).c_str(), bench_ours, r, kind, threads, key)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
#ifdef QUORREL_HAVE_OPENCV
  benchmark::RegisterBenchmark(("opencv/" + key).c_str(), bench_opencv, r, kind, threads, key)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
#endif
}

// The matting network's foreground colours (640 x 360 x 3) to the full frame with the
// low-light curve undone, as each frame does it: enlarged and mapped in one pass
// ("fused"), or enlarged and then restored in a second pass ("separate"); OpenCV's linear
// resize followed by its table lookup next to it. All outputs are kept between calls.
LowLight dark_correction() {
  LowLight low_light;
  Frame dark;
  dark.width = 64;
  dark.height = 36;
  dark.rgba.assign(std::size_t{64} * 36 * 4, 40);
  low_light.update(dark);
  return low_light;
}

void bench_foreground(benchmark::State& state, bool fused, unsigned threads) {
  const LowLight low_light = dark_correction();
  const std::vector<uint8_t> src = test_picture(640, 360, 3);
  std::unique_ptr<pool::ScopedWorkers> single;
  if (threads == 1) single = std::make_unique<pool::ScopedWorkers>(1);
  std::vector<uint8_t> out;
  const double took = timed_loop(state, [&] {
    if (fused) {
      resize_channels_into(src, 640, 360, 3, 1280, 720, low_light.inverse(), out);
    } else {
      resize_channels_into(src, 640, 360, 3, 1280, 720, out);
      low_light.restore_in_place(out);
    }
    benchmark::DoNotOptimize(out.data());
  });
  if (fused) our_seconds()["foreground/threads:" + std::to_string(threads)].push_back({state.iterations(), took});
}

#ifdef QUORREL_HAVE_OPENCV
void bench_foreground_opencv(benchmark::State& state, unsigned threads) {
  const LowLight low_light = dark_correction();
  const std::vector<uint8_t> src = test_picture(640, 360, 3);
  const cv::Mat in(360, 640, CV_8UC3, const_cast<uint8_t*>(src.data()));
  const cv::Mat table(1, 256, CV_8U, const_cast<uint8_t*>(low_light.inverse().data()));
  cv::Mat big, out;
  const int previous = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(threads));
  const double cv_seconds = timed_loop(state, [&] {
    cv::resize(in, big, cv::Size(1280, 720), 0, 0, cv::INTER_LINEAR);
    cv::LUT(big, table, out);
    benchmark::DoNotOptimize(out.data);
  });
  cv::setNumThreads(previous);
  const double ours = median(our_seconds()["foreground/threads:" + std::to_string(threads)]);
  state.counters["fused_us"] = ours * 1e6;
  state.counters["opencv_us"] = cv_seconds * 1e6;
  state.counters["fused/opencv"] = cv_seconds > 0 ? ours / cv_seconds : 0.0;
}
#endif

void register_foreground(unsigned threads) {
  const std::string suffix = "/threads:" + std::to_string(threads);
  benchmark::RegisterBenchmark(("separate/foreground" + suffix).c_str(), [threads](benchmark::State& state) {
    bench_foreground(state, false, threads);
  })->UseRealTime()->Unit(benchmark::kMicrosecond);
  // The fused run goes last among ours, so its times are those set beside OpenCV's.
  benchmark::RegisterBenchmark(("fused/foreground" + suffix).c_str(), [threads](benchmark::State& state) {
    bench_foreground(state, true, threads);
  })->UseRealTime()->Unit(benchmark::kMicrosecond);
#ifdef QUORREL_HAVE_OPENCV
  benchmark::RegisterBenchmark(("opencv/foreground" + suffix).c_str(), bench_foreground_opencv, threads)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
#endif
}

// The small frame brightened for the networks when the picture is dark, into a buffer kept
// between calls; threads 1 is the calling thread alone.
void bench_brighten(benchmark::State& state, unsigned threads) {
  const LowLight low_light = dark_correction();
  Frame frame;
  frame.width = 640;
  frame.height = 360;
  frame.rgba = test_picture(640, 360, 4);
  std::unique_ptr<pool::ScopedWorkers> single;
  if (threads == 1) single = std::make_unique<pool::ScopedWorkers>(1);
  Frame out;
  for (auto _ : state) {
    low_light.brighten_into(frame, out);
    benchmark::DoNotOptimize(out.rgba.data());
  }
}

const bool registered = [] {
  for (unsigned threads : {4u, 1u}) {
    for (const Ratio r : kRatios) register_case(r, Kind::rgba, threads);
    register_case(kTriangleRatios[1], Kind::rgba, threads);
    for (const Ratio r : kRatios) register_case(r, Kind::mask, threads);
    for (const Ratio r : kTriangleRatios) register_case(r, Kind::rgba_into, threads);
    for (const Ratio r : kTriangleRatios) register_case(r, Kind::luma, threads);
    register_foreground(threads);
    benchmark::RegisterBenchmark(("brighten/640x360/threads:" + std::to_string(threads)).c_str(), bench_brighten,
                                 threads)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
}  // namespace quorrel
