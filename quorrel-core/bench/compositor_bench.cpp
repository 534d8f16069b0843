// The compositing step at the engine's two working sizes, for each kind of background,
// and the background Gaussian beside OpenCV's on the same shrunk picture.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "quorrel/core/compositor.hpp"
#include "quorrel/core/gaussian.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/worker_pool.hpp"

#ifdef QUORREL_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace quorrel {
namespace {

// Seeded std::mt19937 gives the same bytes on every run, so runs time identical input.
std::vector<uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// A person-like matte: a filled ellipse with a soft rim, background 0, subject 255.
std::vector<uint8_t> ellipse_matte(uint32_t w, uint32_t h) {
  std::vector<uint8_t> m(std::size_t{w} * h);
  // The centre lies at 50% across and 60% down, and the radii are 22% of the width and 50% of the
  // height, so the ellipse runs past the bottom edge (0.6h + 0.5h = 1.1h).
  const float cx = w * 0.5f, cy = h * 0.6f, rx = w * 0.22f, ry = h * 0.5f;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // d is the normalised distance, 1 on the ellipse's edge.
      const float dx = (x - cx) / rx, dy = (y - cy) / ry;
      const float d = std::sqrt(dx * dx + dy * dy);
      // Ramps from 255 for d ≤ 0.95 down to 0 for d ≥ 1.05. For example, d = 1.0 gives 0.5, which
      // is stored as 128.
      const float v = std::clamp((1.05f - d) / 0.1f, 0.0f, 1.0f);
      m[std::size_t{y} * w + x] = static_cast<uint8_t>(v * 255.0f + 0.5f);
    }
  return m;
}

// Passed as the third benchmark argument. kBlurLargest is registered only at 1280x720.
enum Kind { kBlur, kColour, kPicture, kBlurLargest };

void BM_Compose(benchmark::State& state) {
  const uint32_t w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  const Kind kind = static_cast<Kind>(state.range(2));
  // Blur radius 24, blur radius 0xFFFFFFFF (the largest uint32_t), a flat colour, or a noise
  // picture of exactly the frame's size.
  const BackgroundFill fill = kind == kBlur          ? BackgroundFill{BackgroundFill::Blur{24}}
                              : kind == kBlurLargest ? BackgroundFill{BackgroundFill::Blur{0xFFFFFFFFu}}
                              : kind == kColour ? BackgroundFill{BackgroundFill::Color{{0, 120, 255}}}
                                                : BackgroundFill{BackgroundFill::Image{
                                                      w, h, std::make_shared<const std::vector<uint8_t>>(
                                                                noise(std::size_t{w} * h * 4, 7))}};
  const Compositor compositor{fill};
  Frame frame;
  frame.width = w;
  frame.height = h;
  frame.rgba = noise(std::size_t{w} * h * 4, 1);
  const std::vector<uint8_t> matte = ellipse_matte(w, h);
  for (auto _ : state) {
    state.PauseTiming();
    // Restores alpha from the matte outside the timed part, so each timed compose starts from the
    // same alpha.
    frame.alpha = matte;
    state.ResumeTiming();
    compositor.compose(frame);
    // Keeps the compose result from being treated as unused.
    benchmark::DoNotOptimize(frame.rgba.data());
  }
  state.SetLabel(kind == kBlur          ? "blur r24"
                 : kind == kBlurLargest ? "blur r4294967295"
                 : kind == kColour      ? "colour"
                                        : "picture");
}
// Three kinds at each of two sizes, plus the largest blur only at 1280x720. Real time is measured
// because the pool's threads share the work.
BENCHMARK(BM_Compose)
    ->ArgsProduct({{1280}, {720}, {kBlur, kColour, kPicture}})
    ->ArgsProduct({{640}, {360}, {kBlur, kColour, kPicture}})
    ->Args({1280, 720, kBlurLargest})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same on the calling thread alone: the work itself, without the pool's hand-overs and
// less disturbed by other load on the machine.
void BM_ComposeOneThread(benchmark::State& state) {
  // Holds the pool to one worker until this benchmark returns, then runs the same body.
  pool::ScopedWorkers one(1);
  BM_Compose(state);
}
BENCHMARK(BM_ComposeOneThread)
    ->ArgsProduct({{1280}, {720}, {kBlur, kColour}})
    ->ArgsProduct({{640}, {360}, {kBlur, kColour}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A background picture of another size, cropped and scaled on every frame.
void BM_ComposePictureCropped(benchmark::State& state) {
  // A 1000x1000 picture against a 1280x720 frame: size and aspect both differ, so it is cropped
  // and scaled on each compose.
  const Compositor compositor{BackgroundFill::Image{
      1000, 1000, std::make_shared<const std::vector<uint8_t>>(noise(std::size_t{1000} * 1000 * 4, 7))}};
  Frame frame;
  frame.width = 1280;
  frame.height = 720;
  frame.rgba = noise(std::size_t{1280} * 720 * 4, 1);
  const std::vector<uint8_t> matte = ellipse_matte(1280, 720);
  for (auto _ : state) {
    state.PauseTiming();
    frame.alpha = matte;
    state.ResumeTiming();
    compositor.compose(frame);
    benchmark::DoNotOptimize(frame.rgba.data());
  }
}
BENCHMARK(BM_ComposePictureCropped)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MaskOverlay(benchmark::State& state) {
  const uint32_t w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  Frame frame;
  frame.width = w;
  frame.height = h;
  frame.rgba = noise(std::size_t{w} * h * 4, 1);
  frame.alpha = ellipse_matte(w, h);
  for (auto _ : state) {
    // mask_overlay returns a new frame, so the input needs no restoring between iterations.
    Frame out = mask_overlay(frame);
    benchmark::DoNotOptimize(out.rgba.data());
  }
}
BENCHMARK(BM_MaskOverlay)->Args({1280, 720})->Args({640, 360})->Unit(benchmark::kMicrosecond)->UseRealTime();

// The shrunk 1280x720 frame (160x90) the background Gaussian actually runs on.
std::vector<uint8_t> shrunk_picture() {
  // 1280x720 shrunk by 8 each way to 160x90.
  return resize_rgba_bytes(noise(std::size_t{1280} * 720 * 4, 1), 1280, 720, 160, 90);
}

void BM_Gaussian(benchmark::State& state) {
  const float sigma = static_cast<float>(state.range(0));
  const std::vector<uint8_t> small = shrunk_picture();
  for (auto _ : state) {
    std::vector<uint8_t> out = gaussian_blur_rgba(small, 160, 90, sigma);
    benchmark::DoNotOptimize(out.data());
  }
  // The label gives the tap count after capping it to the most that 160x90 allows.
  state.SetLabel(std::to_string(gaussian_kernel_length(sigma, gaussian_max_length(160, 90))) + " taps");
}
// sigma 3 is radius 24 at 1280x720; the huge sigma is radius 2^32-1, capped to 321 taps.
BENCHMARK(BM_Gaussian)->Arg(3)->Arg(536870912)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef QUORREL_HAVE_OPENCV
void BM_Gaussian_OpenCV(benchmark::State& state) {
  const float sigma = static_cast<float>(state.range(0));
  std::vector<uint8_t> small = shrunk_picture();
  // The cv::Mat views small's bytes without copying (90 rows, 160 columns, 4 channels), so small
  // must outlive src.
  const cv::Mat src(90, 160, CV_8UC4, small.data());
  // The same tap count as ours, so both blur with a kernel of equal size.
  const int taps = static_cast<int>(gaussian_kernel_length(sigma, gaussian_max_length(160, 90)));
  cv::Mat dst;
  for (auto _ : state) {
    // BORDER_REPLICATE repeats edge pixels past the border.
    cv::GaussianBlur(src, dst, cv::Size(taps, taps), sigma, sigma, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(dst.data);
  }
  state.SetLabel(std::to_string(taps) + " taps");
}
BENCHMARK(BM_Gaussian_OpenCV)->Arg(3)->Arg(536870912)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

}  // namespace
}  // namespace quorrel
