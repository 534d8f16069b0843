// The pixel work around the segmentation and object networks (the networks themselves
// are not part of these figures).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "quorrel/core/objects.hpp"
#include "quorrel/core/segmentation.hpp"
#include "quorrel/core/unified.hpp"

#ifdef QUORREL_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Fills w*h*4 bytes from a multiplicative pattern of the byte index taken 13 bits down, so
// neighbouring pixels differ and the resize and mapping code works on varied data rather than a
// flat colour.
std::vector<uint8_t> test_rgba(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  return rgba;
}

// Only segmentation_input is timed: the region is worked out once before the loop, from the box
// (200,40)-(440,359) when the box argument is 1 or from nullopt when it is 0, so the two lines
// compare the frame's preparation with and without a box.
void BM_SegmentationInput(benchmark::State& state) {
  const auto rgba = test_rgba(640, 360);
  const bool with_box = state.range(0) != 0;
  const auto region = quorrel::segmentation_region(
      with_box ? std::optional<quorrel::BoundingBox>(quorrel::BoundingBox{200, 40, 440, 359}) : std::nullopt, 640, 360);
  for (auto _ : state) {
    auto input = quorrel::segmentation_input(rgba, 640, region);
    benchmark::DoNotOptimize(input.data());
  }
}
BENCHMARK(BM_SegmentationInput)->Arg(0)->Arg(1)->ArgName("box")->Unit(benchmark::kMicrosecond);

void BM_SegmentationMasks(benchmark::State& state) {
  // 256*256*6 = 393,216 scores on a sine ramp scaled to about ±6, so values fall on both sides of
  // zero; the region comes from no box over the whole 640x360 frame.
  std::vector<float> scores(256u * 256 * 6);
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = std::sin(float(i) * 0.001f) * 6.0f;
  const auto region = quorrel::segmentation_region(std::nullopt, 640, 360);
  for (auto _ : state) {
    auto masks = quorrel::segmentation_masks(scores, 640, 360, region);
    benchmark::DoNotOptimize(masks.person.data());
  }
}
BENCHMARK(BM_SegmentationMasks)->Unit(benchmark::kMicrosecond);

void BM_ObjectInput_1280x720_to_384x224(benchmark::State& state) {
  const auto rgba = test_rgba(1280, 720);
  for (auto _ : state) {
    // Shrinks the 1280x720 frame to 384x224 float planes; the result is a new buffer each call, so
    // its allocation is part of the time.
    auto planes = quorrel::resize_normalize(rgba, 1280, 720, 384, 224);
    benchmark::DoNotOptimize(planes.data());
  }
}
BENCHMARK(BM_ObjectInput_1280x720_to_384x224)->Unit(benchmark::kMicrosecond);

void BM_UnifiedInput_640x360_to_256x144(benchmark::State& state) {
  const auto rgba = test_rgba(640, 360);
  for (auto _ : state) {
    auto planes = quorrel::resize_normalize(rgba, 640, 360, 256, 144);
    benchmark::DoNotOptimize(planes.data());
  }
}
BENCHMARK(BM_UnifiedInput_640x360_to_256x144)->Unit(benchmark::kMicrosecond);

void BM_ObjectMask_384x224_to_1280x720(benchmark::State& state) {
  // 384*224 logits on a sine ramp scaled to about ±8, mapped up to 1280x720.
  std::vector<float> logits(384u * 224);
  for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(float(i) * 0.01f) * 8.0f;
  std::vector<float> prev;
  // This untimed call runs while prev is still empty, so if object_mask_from_logits keeps state in
  // prev, the timed calls see it as on a later frame.
  quorrel::object_mask_from_logits(logits, prev, 384, 224, 1280, 720);
  for (auto _ : state) {
    auto mask = quorrel::object_mask_from_logits(logits, prev, 384, 224, 1280, 720);
    benchmark::DoNotOptimize(mask.data());
  }
}
BENCHMARK(BM_ObjectMask_384x224_to_1280x720)->Unit(benchmark::kMicrosecond);

#ifdef QUORREL_HAVE_OPENCV
// The nearest OpenCV equivalent of the input preparation: area resize of the RGBA frame
// (without the normalisation into float planes).
void BM_ObjectInput_1280x720_to_384x224_OpenCVArea(benchmark::State& state) {
  auto rgba = test_rgba(1280, 720);
  // The Mat wraps rgba's bytes without copying them, which is why rgba is not const; dst lives
  // outside the loop, so after the first call resize can reuse its memory.
  const cv::Mat src(720, 1280, CV_8UC4, rgba.data());
  cv::Mat dst;
  for (auto _ : state) {
    cv::resize(src, dst, cv::Size(384, 224), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_ObjectInput_1280x720_to_384x224_OpenCVArea)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
