// The virtual camera's picture conversion at 1280×720: our row kernel on the shared
// pool (3 workers and the caller) and on the calling thread alone, next to OpenCV's
// RGBA→BGR colour conversion into the same buffer, in the same run. The last case is a
// whole send_frame through the stand-in library (which also counts the frame in a file).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/engine/virtual_camera.hpp"

#ifdef QUORREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace quorrel {
namespace {

std::vector<uint8_t> picture() {
  std::mt19937 rng(7);
  std::vector<uint8_t> rgba(VirtualCamera::kInputRowBytes * VirtualCamera::kHeight);
  for (auto& b : rgba) b = static_cast<uint8_t>(rng());
  return rgba;
}

void BM_ConvertPool(benchmark::State& state) {
  const std::vector<uint8_t> rgba = picture();
  std::vector<uint8_t> bgr(VirtualCamera::kBufferBytes);
  for (auto _ : state) {
    rgba_rows_to_bgr(rgba, bgr);
    benchmark::DoNotOptimize(bgr.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rgba.size()));
}
BENCHMARK(BM_ConvertPool)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ConvertOneThread(benchmark::State& state) {
  pool::ScopedWorkers one(1);
  const std::vector<uint8_t> rgba = picture();
  std::vector<uint8_t> bgr(VirtualCamera::kBufferBytes);
  for (auto _ : state) {
    rgba_rows_to_bgr(rgba, bgr);
    benchmark::DoNotOptimize(bgr.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rgba.size()));
}
BENCHMARK(BM_ConvertOneThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef QUORREL_HAVE_OPENCV
void BM_OpenCvCvtColor(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(0)));
  const std::vector<uint8_t> rgba = picture();
  std::vector<uint8_t> bgr(VirtualCamera::kBufferBytes);
  const cv::Mat in(VirtualCamera::kHeight, VirtualCamera::kWidth, CV_8UC4, const_cast<uint8_t*>(rgba.data()));
  cv::Mat out(VirtualCamera::kHeight, VirtualCamera::kWidth, CV_8UC3, bgr.data());
  for (auto _ : state) {
    cv::cvtColor(in, out, cv::COLOR_RGBA2BGR);
    benchmark::DoNotOptimize(bgr.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rgba.size()));
  state.SetLabel(std::to_string(state.range(0)) + " OpenCV threads");
}
BENCHMARK(BM_OpenCvCvtColor)->Arg(4)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

void BM_SendFrameThroughStandIn(benchmark::State& state) {
  const std::filesystem::path control = std::filesystem::temp_directory_path() / "quorrel-vcam-bench";
  ::setenv("QUORREL_VCAM_CONTROL", control.c_str(), 1);
  auto camera = VirtualCamera::create(QUORREL_VCAM_LIBRARY);
  if (!camera) {
    state.SkipWithError(camera.error().c_str());
    return;
  }
  const std::vector<uint8_t> rgba = picture();
  for (auto _ : state) camera->send_frame(rgba);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rgba.size()));
}
BENCHMARK(BM_SendFrameThroughStandIn)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quorrel
