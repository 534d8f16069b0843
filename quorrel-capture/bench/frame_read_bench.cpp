// Reading one camera frame through the simulated platform (which hands out the same buffer
// without copying), full size and downscaled to 640x360, beside OpenCV doing the same work.
#include <benchmark/benchmark.h>

#include <memory>

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/capture/frame_read.hpp"
#include "quorrel/capture/sim_media_platform.hpp"

#ifdef QUORREL_HAVE_OPENCV
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace quorrel;

// Four bytes per pixel, rows packed with a stride of w*4; the size is computed in size_t, e.g.
// 1920*1080*4 = 8,294,400 bytes.
std::shared_ptr<std::vector<uint8_t>> camera_bytes(uint32_t w, uint32_t h) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::size_t{w} * h * 4);
  media::render_test_pattern(*bytes, w, h, std::size_t{w} * 4, 17);
  return bytes;
}

// Opens a simulated camera with one native mode of the requested size, each of whose frames is the
// same pattern buffer, and times read_frame alone; a failed open skips the benchmark before the
// timed loop.
void read_bench(benchmark::State& state, uint32_t w, uint32_t h, ReadOptions options) {
  media::SimScript script;
  script.device_lists = {{media::sim_camera("Bench", "bench", {media::sim_native(w, h, 30, 1, "NV12")})}};
  script.record_calls = false;
  auto sim = std::make_shared<media::SimMediaPlatform>(script);
  sim->set_steady_frame("bench", camera_bytes(w, h));
  auto capture = open_camera(sim, std::nullopt, std::nullopt);
  if (!capture) {
    state.SkipWithError(capture.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto frame = read_frame(*capture, options);
    // Keeps the frame's pixels observable, so the read is not optimised away.
    benchmark::DoNotOptimize(frame->rgba.data());
  }
  // Counts the source frame's bytes even when downscaling, so full and downscaled runs report
  // throughput over the same input, e.g. 1280*720*4 = 3,686,400 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
}

void BM_ReadFrame_1080p_Full(benchmark::State& s) { read_bench(s, 1920, 1080, {}); }
void BM_ReadFrame_1080p_To360p(benchmark::State& s) { read_bench(s, 1920, 1080, {true, 640, 360}); }
void BM_ReadFrame_720p_Full(benchmark::State& s) { read_bench(s, 1280, 720, {}); }
void BM_ReadFrame_720p_To360p(benchmark::State& s) { read_bench(s, 1280, 720, {true, 640, 360}); }
// Real time, because the work may spread over pool threads whose CPU time the calling thread's
// clock does not include.
BENCHMARK(BM_ReadFrame_1080p_Full)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadFrame_1080p_To360p)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadFrame_720p_Full)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadFrame_720p_To360p)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The conversion alone into a buffer that already exists: what a full-size read costs
// beyond making its new frame buffer.
void convert_only_bench(benchmark::State& state, uint32_t w, uint32_t h) {
  auto bytes = camera_bytes(w, h);
  // Allocated once outside the loop, so only the conversion is timed.
  std::vector<uint8_t> out(std::size_t{w} * h * 4);
  const std::size_t row = std::size_t{w} * 4;
  for (auto _ : state) {
    bgrx_rows_to_rgba(bytes->data(), row, out.data(), w, h);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
}
void BM_ConvertOnly_1080p(benchmark::State& s) { convert_only_bench(s, 1920, 1080); }
void BM_ConvertOnly_720p(benchmark::State& s) { convert_only_bench(s, 1280, 720); }
// The same 720p conversion as BM_ConvertOnly_720p, with pool::ScopedWorkers one(1) in force for
// the whole run, to compare against the threaded figure.
void BM_ConvertOnly_720p_OneThread(benchmark::State& s) {
  pool::ScopedWorkers one(1);
  convert_only_bench(s, 1280, 720);
}
BENCHMARK(BM_ConvertOnly_1080p)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConvertOnly_720p)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConvertOnly_720p_OneThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef QUORREL_HAVE_OPENCV
void opencv_bench(benchmark::State& state, uint32_t w, uint32_t h, bool scale) {
  // As many threads as our pool's workers plus the calling thread.
  cv::setNumThreads(static_cast<int>(pool::worker_count()) + 1);
  auto bytes = camera_bytes(w, h);
  // Wraps the pattern buffer without copying; BGRA reads the same byte order that our BGRX
  // conversion reads.
  const cv::Mat src(static_cast<int>(h), static_cast<int>(w), CV_8UC4, bytes->data());
  for (auto _ : state) {
    // A fresh output each iteration, like read_frame's new frame buffer.
    cv::Mat out;
    if (scale) {
      cv::Mat small;
      // Shrinks first with area averaging, so the colour conversion runs on the smaller image.
      cv::resize(src, small, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
      cv::cvtColor(small, out, cv::COLOR_BGRA2RGBA);
    } else {
      cv::cvtColor(src, out, cv::COLOR_BGRA2RGBA);
    }
    benchmark::DoNotOptimize(out.data);
  }
  // Input bytes again, so the figures line up with read_bench's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
}
void BM_OpenCV_1080p_Full(benchmark::State& s) { opencv_bench(s, 1920, 1080, false); }
void BM_OpenCV_1080p_To360p(benchmark::State& s) { opencv_bench(s, 1920, 1080, true); }
void BM_OpenCV_720p_Full(benchmark::State& s) { opencv_bench(s, 1280, 720, false); }
void BM_OpenCV_720p_To360p(benchmark::State& s) { opencv_bench(s, 1280, 720, true); }
BENCHMARK(BM_OpenCV_1080p_Full)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenCV_1080p_To360p)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenCV_720p_Full)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpenCV_720p_To360p)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The colour conversion alone into an output that already exists, like BM_ConvertOnly_*, on
// the given number of threads (our pool's workers plus the caller, or one).
void opencv_convert_only_bench(benchmark::State& state, uint32_t w, uint32_t h) {
  // Argument 0 uses the pool's worker count plus the caller, and any other argument uses one
  // thread; the label names the count.
  const int threads = state.range(0) == 0 ? static_cast<int>(pool::worker_count()) + 1 : 1;
  cv::setNumThreads(threads);
  auto bytes = camera_bytes(w, h);
  std::vector<uint8_t> out_bytes(std::size_t{w} * h * 4);
  const cv::Mat src(static_cast<int>(h), static_cast<int>(w), CV_8UC4, bytes->data());
  // Wraps the preallocated buffer with matching size and type, so cvtColor writes into it instead
  // of allocating.
  cv::Mat out(static_cast<int>(h), static_cast<int>(w), CV_8UC4, out_bytes.data());
  for (auto _ : state) {
    cv::cvtColor(src, out, cv::COLOR_BGRA2RGBA);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
  state.SetLabel(std::to_string(threads) + " OpenCV threads");
}
void BM_OpenCV_ConvertOnly_1080p(benchmark::State& s) { opencv_convert_only_bench(s, 1920, 1080); }
void BM_OpenCV_ConvertOnly_720p(benchmark::State& s) { opencv_convert_only_bench(s, 1280, 720); }
BENCHMARK(BM_OpenCV_ConvertOnly_1080p)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Only 720p also runs on one thread, pairing with BM_ConvertOnly_720p_OneThread.
BENCHMARK(BM_OpenCV_ConvertOnly_720p)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

}  // namespace
