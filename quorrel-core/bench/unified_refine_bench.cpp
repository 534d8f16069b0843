// Post-processing of the unified network's output at its real input size (256×144).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "quorrel/core/unified_refine.hpp"

#ifdef QUORREL_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

// The unified network's input size; every buffer below is 256*144 = 36,864 pixels per plane.
constexpr uint32_t kW = 256;
constexpr uint32_t kH = 144;

// Logits of a seated person (head and torso), a smaller second person and some speckle,
// shifted by `t` pixels to make consecutive frames differ.
std::vector<float> scene_logits(int t) {
  // Two planes of kW*kH logits: plane 0 holds the person score, and plane 1 holds the same score
  // plus 16 inside x 171..199, y 61..99.
  std::vector<float> l(2 * std::size_t{kW} * kH);
  const std::size_t n = std::size_t{kW} * kH;
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      // fx is the distance from column 128+t. The head is a disc of radius 20 around (128+t, 40):
      // at distance 10 it scores 1 - 100/400 = 0.75, and at 20 it scores 0.
      const float fx = float(x) - 128.0f - float(t);
      const float head = 1.0f - (fx * fx + (float(y) - 40.0f) * (float(y) - 40.0f)) / 400.0f;
      // The && checks y > 55 first, so the unsigned y-55 never wraps. The torso's half-width is 50
      // + 0.2*(y-55), growing toward the bottom: at y=105 it is 60.
      const float torso = (y > 55 && std::fabs(fx) < 50.0f - float(y - 55) * -0.2f) ? 1.0f : -1.0f;
      const float other = (x > 210 && x < 240 && y > 70) ? 1.0f : -1.0f;
      // About one pixel in 97 gets +12, giving isolated dots apart from the shapes.
      const float speckle = ((x * 7919u + y * 104729u) % 97u == 0) ? 12.0f : 0.0f;
      // torso and other are ±1, so the maximum is at least -1: background scores -8 (plus any
      // speckle), and inside a shape the score is 8.
      const float person = 8.0f * std::max({head, torso, other}) + speckle;
      l[std::size_t{y} * kW + x] = person;
      l[n + std::size_t{y} * kW + x] = person + ((x > 170 && x < 200 && y > 60 && y < 100) ? 16.0f : 0.0f);
    }
  }
  return l;
}

// A grey ramp that moves 4 levels per step of t; the & 0xFF wraps the value into a byte.
std::vector<uint8_t> scene_gray(int t) {
  std::vector<uint8_t> g(std::size_t{kW} * kH);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) g[std::size_t{y} * kW + x] = uint8_t((x * 3 + y * 5 + uint32_t(t) * 4) & 0xFF);
  }
  return g;
}

// Times unified_postprocess followed by temporal_blend against prev_alpha, which comes from an
// untimed first call with the same inputs. Motion compares frames 1 and 0, and the objects
// argument switches the object mask on.
void BM_UnifiedPostprocessAndBlend(benchmark::State& state) {
  const bool with_objects = state.range(0) != 0;
  const auto logits = scene_logits(0);
  const auto motion = quorrel::motion_stats(scene_gray(1), scene_gray(0), kW, kH);
  std::vector<uint8_t> prev_binary;
  std::vector<uint8_t> objects(std::size_t{kW} * kH, 0);
  // Every third pixel of the object mask is 200, and the rest stay 0.
  for (std::size_t i = 0; i < objects.size(); i += 3) objects[i] = 200;
  std::vector<uint8_t> prev_alpha =
      quorrel::unified_postprocess(prev_binary, kW, kH, logits, with_objects, std::size_t{kW} * kH, false, motion,
                                   std::span<const uint8_t>(objects));
  for (auto _ : state) {
    auto alpha = quorrel::unified_postprocess(prev_binary, kW, kH, logits, with_objects, std::size_t{kW} * kH, false,
                                              motion, std::span<const uint8_t>(objects));
    auto blended = quorrel::temporal_blend(alpha, prev_alpha, motion, kW, kH);
    benchmark::DoNotOptimize(blended.data());
  }
}
BENCHMARK(BM_UnifiedPostprocessAndBlend)->Arg(0)->Arg(1)->ArgName("objects")->Unit(benchmark::kMicrosecond);

void BM_RefineMask(benchmark::State& state) {
  const auto logits = scene_logits(0);
  std::vector<float> p(std::size_t{kW} * kH);
  // The sigmoid of plane 0 only turns logits into probabilities: 8 gives about 0.9997, and -8
  // about 0.0003.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = 1.0f / (1.0f + std::exp(-logits[i]));
  for (auto _ : state) {
    auto r = quorrel::refine_mask(p, {}, std::nullopt, kW, kH, false);
    benchmark::DoNotOptimize(r.alpha.data());
  }
}
BENCHMARK(BM_RefineMask)->Unit(benchmark::kMicrosecond);

void BM_TemporalBlend(benchmark::State& state) {
  // Two consecutive refined masks of a person moving by two network pixels.
  const auto motion = quorrel::motion_stats(scene_gray(1), scene_gray(0), kW, kH);
  std::vector<uint8_t> binary;
  // Both calls share binary; cur comes from the scene shifted by 2 columns.
  const auto prev = quorrel::unified_postprocess(binary, kW, kH, scene_logits(0), false, std::size_t{kW} * kH, false,
                                                 std::nullopt, std::nullopt);
  const auto cur = quorrel::unified_postprocess(binary, kW, kH, scene_logits(2), false, std::size_t{kW} * kH, false,
                                                std::nullopt, std::nullopt);
  for (auto _ : state) {
    auto out = quorrel::temporal_blend(cur, prev, motion, kW, kH);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TemporalBlend)->Unit(benchmark::kMicrosecond);

// The binary mask the keep rule labels: the thresholded scene, as 0/1.
std::vector<uint8_t> scene_binary(uint32_t w, uint32_t h) {
  // An ellipse centred at (w/2, h/3) with half-axes w/4 and h/3 (64 and 48 at 256x144), joined to
  // a band below h/3 that is w/5 wide on each side.
  std::vector<uint8_t> m(std::size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const float fx = float(x) - float(w) / 2;
      const float fy = float(y) - float(h) / 3;
      const bool person = fx * fx / float(w * w / 16) + fy * fy / float(h * h / 9) < 1.0f ||
                          (y > h / 3 && std::fabs(fx) < float(w) / 5);
      // The != flips each speck pixel, so specks punch holes inside the person and leave single
      // dots outside it, giving many small components to label.
      const bool speck = (x * 7919u + y * 104729u) % 53u == 0;
      m[std::size_t{y} * w + x] = (person != speck) ? 1 : 0;
    }
  }
  return m;
}

void BM_ConnectedComponents(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0));
  const auto h = static_cast<uint32_t>(state.range(1));
  const auto m = scene_binary(w, h);
  for (auto _ : state) {
    auto c = quorrel::connected_components(m, w, h);
    benchmark::DoNotOptimize(c.labels.data());
  }
}
BENCHMARK(BM_ConnectedComponents)->Args({256, 144})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

#ifdef QUORREL_HAVE_OPENCV
void BM_ConnectedComponents_OpenCV(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  auto m = scene_binary(uint32_t(w), uint32_t(h));
  // The Mat wraps m's bytes without copying them; labels, stats and centroids are kept between
  // calls.
  const cv::Mat src(h, w, CV_8UC1, m.data());
  cv::Mat labels, stats, centroids;
  for (auto _ : state) {
    // With statistics, since the keep rule needs every component's size.
    const int count = cv::connectedComponentsWithStats(src, labels, stats, centroids, 4, CV_32S);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_ConnectedComponents_OpenCV)->Args({256, 144})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

void BM_ConnectedComponentsLabelsOnly_OpenCV(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0));
  const auto h = static_cast<int>(state.range(1));
  auto m = scene_binary(uint32_t(w), uint32_t(h));
  const cv::Mat src(h, w, CV_8UC1, m.data());
  cv::Mat labels;
  for (auto _ : state) {
    // Uses the same 4-connectivity and 32-bit labels as the case above, without the statistics.
    const int count = cv::connectedComponents(src, labels, 4, CV_32S);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_ConnectedComponentsLabelsOnly_OpenCV)->Args({256, 144})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
