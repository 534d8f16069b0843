// The classic engine's per-frame kernels at the engine's sizes (small grid 640×360, full
// 1280×720), on the shared worker pool, next to OpenCV's nearest equivalents.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "quorrel/core/frame.hpp"
#include "quorrel/core/guided.hpp"
#include "quorrel/core/lowlight.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/matte.hpp"
#include "quorrel/core/plate.hpp"
#include "quorrel/core/worker_pool.hpp"

#ifdef QUORREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc.hpp>
#endif

namespace {

using namespace quorrel;

// Full is exactly twice the small grid in each direction.
constexpr uint32_t kSmallW = 640, kSmallH = 360, kFullW = 1280, kFullH = 720;
// 320x180, the size used for the blur and morphology runs.
constexpr uint32_t kHalfW = kSmallW / 2, kHalfH = kSmallH / 2;

// A soft disc of a subject on a noisy room: realistic for the branches the kernels take.
std::vector<uint8_t> subject_mask(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> m(std::size_t{w} * h);
  // The centre lies at 50% across and 60% down, with a radius of 35% of the height.
  const float cx = w * 0.5f, cy = h * 0.6f, r = h * 0.35f;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // d is the signed distance from the rim, negative inside the disc.
      const float d = std::hypot(x - cx, y - cy) - r;
      // Ramps by 8 levels per pixel: 128 on the rim, 255 from 16 px inside (128+128, clamped), and
      // 0 from 16 px outside.
      const float v = std::clamp(128.0f - d * 8.0f, 0.0f, 255.0f);
      // Adds -4..+4 of noise (rng() % 9 - 4) and clamps again.
      m[std::size_t{y} * w + x] = static_cast<uint8_t>(std::clamp(v + float(rng() % 9) - 4.0f, 0.0f, 255.0f));
    }
  return m;
}

// Uniform bytes in [lo, hi] from a seeded generator, the same on every run.
std::vector<uint8_t> noise(std::size_t n, uint32_t seed, int lo = 0, int hi = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(d(rng));
  return v;
}

// A frame whose RGBA bytes, alpha included, are all noise in [lo, hi].
Frame rgba_frame(uint32_t w, uint32_t h, uint32_t seed, int lo, int hi) {
  Frame f;
  f.width = w;
  f.height = h;
  f.rgba = noise(std::size_t{w} * h * 4, seed, lo, hi);
  return f;
}

// QUORREL_BENCH_WORKERS sets the pool's worker count (default: the pool's own default).
const bool g_pool_configured = [] {
  // Runs once during static initialisation, before any benchmark. The variable exists only so that
  // this setup runs at load time.
  if (const char* w = std::getenv("QUORREL_BENCH_WORKERS")) {
    pool::PoolConfig config;
    // std::atoi returns 0 for text that is not a number, and that 0 is passed on as it is.
    config.workers = static_cast<unsigned>(std::atoi(w));
    return pool::configure(config);
  }
  return false;
}();

#ifdef QUORREL_HAVE_OPENCV
// Same thread budget as our pool (three workers and the caller).
const bool g_cv_threads = [] {
  cv::setNumThreads(4);
  return true;
}();
#endif

// ---- mask tools ----

void BM_BoxBlur(benchmark::State& st) {
  // Arguments are width, height and radius.
  const uint32_t w = st.range(0), h = st.range(1), r = st.range(2);
  const auto src = noise(std::size_t{w} * h, 1);
  for (auto _ : st) benchmark::DoNotOptimize(box_blur(src, w, h, r));
}
// 320x180 at radius 2 and 1280x720 at radius 8, the same cases as BM_CvBlur.
BENCHMARK(BM_BoxBlur)->Args({kHalfW, kHalfH, 2})->Args({kFullW, kFullH, 8})->Unit(benchmark::kMicrosecond);

void BM_MorphFilter(benchmark::State& st) {
  const uint32_t w = st.range(0), h = st.range(1), r = st.range(2);
  const auto src = noise(std::size_t{w} * h, 2);
  // The fourth argument is the same flag that BM_CvMorph turns into dilate when it is nonzero and
  // erode when it is zero.
  for (auto _ : st) benchmark::DoNotOptimize(morph_filter(src, w, h, r, st.range(3) != 0));
}
BENCHMARK(BM_MorphFilter)
    ->Args({kHalfW, kHalfH, 6, 1})
    ->Args({kHalfW, kHalfH, 3, 0})
    ->Args({kHalfW, kHalfH, 1, 1})
    ->Args({kFullW, kFullH, 6, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_PoolDownscale(benchmark::State& st) {
  const uint32_t w = st.range(0), h = st.range(1), f = st.range(2);
  const auto src = noise(std::size_t{w} * h, 3);
  // The output is (w/f)*(h/f), for example 640/2 by 360/2 = 320x180, allocated once outside the
  // loop.
  std::vector<uint8_t> out(std::size_t{w / f} * (h / f));
  std::optional<pool::ScopedWorkers> one;
  // With the caller flag set, the pool stays at one worker for the whole run. Otherwise the
  // optional stays empty and the pool is left as configured.
  if (st.range(4)) one.emplace(1);
  for (auto _ : st) {
    // The fourth argument, named max, is passed as the bool.
    pool_downscale_into(src.data(), w, h, f, st.range(3) != 0, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PoolDownscale)
    ->Args({kSmallW, kSmallH, 2, 1, 0})
    ->Args({kSmallW, kSmallH, 2, 1, 1})
    ->Args({kSmallW, kSmallH, 2, 0, 1})
    ->Args({kFullW, kFullH, 4, 0, 0})
    ->Args({kFullW, kFullH, 4, 0, 1})
    ->ArgNames({"w", "h", "f", "max", "caller"})
    ->Unit(benchmark::kMicrosecond);

void BM_BoundingBox(benchmark::State& st) {
  const auto alpha = subject_mask(kFullW, kFullH, 3);
  // Threshold 128 on the full-size mask.
  for (auto _ : st) benchmark::DoNotOptimize(bounding_box(alpha, kFullW, kFullH, 128));
}
BENCHMARK(BM_BoundingBox)->Unit(benchmark::kMicrosecond);

#ifdef QUORREL_HAVE_OPENCV
void BM_CvBlur(benchmark::State& st) {
  const int w = st.range(0), h = st.range(1), r = st.range(2);
  const auto src = noise(std::size_t(w) * h, 1);
  // Wraps src without copying. The const_cast is only there because cv::Mat takes a non-const
  // pointer.
  cv::Mat in(h, w, CV_8UC1, const_cast<uint8_t*>(src.data())), out;
  for (auto _ : st) {
    // A square kernel of 2r+1 with its anchor at the centre, so radius 8 gives 17x17.
    cv::blur(in, out, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CvBlur)->Args({kHalfW, kHalfH, 2})->Args({kFullW, kFullH, 8})->Unit(benchmark::kMicrosecond);

void BM_CvMorph(benchmark::State& st) {
  const int w = st.range(0), h = st.range(1), r = st.range(2);
  const auto src = noise(std::size_t(w) * h, 2);
  cv::Mat in(h, w, CV_8UC1, const_cast<uint8_t*>(src.data())), out;
  // A rectangle of 2r+1, the same reach as the radius given to morph_filter.
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1));
  for (auto _ : st) {
    if (st.range(3)) {
      cv::dilate(in, out, kernel);
    } else {
      cv::erode(in, out, kernel);
    }
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CvMorph)
    ->Args({kHalfW, kHalfH, 6, 1})
    ->Args({kHalfW, kHalfH, 3, 0})
    ->Args({kHalfW, kHalfH, 1, 1})
    ->Args({kFullW, kFullH, 6, 1})
    ->Unit(benchmark::kMicrosecond);
#endif

// ---- matte refinement ----

void BM_MatteRefine(benchmark::State& st) {
  const bool with_person = st.range(0) != 0;
  const auto alpha0 = subject_mask(kFullW, kFullH, 4);
  const auto person = subject_mask(kSmallW, kSmallH, 5);
  // Two luma planes of noise in 90..110, alternated by flip so that each refine sees a frame that
  // differs from the last.
  const auto luma_a = noise(std::size_t{kSmallW} * kSmallH, 6, 90, 110);
  const auto luma_b = noise(std::size_t{kSmallW} * kSmallH, 7, 90, 110);
  Matte m;
  std::vector<uint8_t> alpha = alpha0;
  m.refine(alpha, kFullW, kFullH, std::nullopt, luma_a, kSmallW, kSmallH);  // steady state: history present
  bool flip = false;
  for (auto _ : st) {
    st.PauseTiming();
    // refine changes alpha, so it is restored from alpha0 outside the timed part.
    alpha = alpha0;
    flip = !flip;
    st.ResumeTiming();
    // The person mask goes in as a span when the argument is 1, and as nullopt otherwise.
    m.refine(alpha, kFullW, kFullH, with_person ? std::optional<std::span<const uint8_t>>(person) : std::nullopt,
             flip ? luma_b : luma_a, kSmallW, kSmallH);
    benchmark::DoNotOptimize(alpha.data());
  }
}
BENCHMARK(BM_MatteRefine)->Arg(0)->Arg(1)->ArgNames({"person"})->Unit(benchmark::kMicrosecond);

// ---- guided filter ----

void BM_GuidedFilter(benchmark::State& st) {
  const auto mask = subject_mask(kSmallW, kSmallH, 8);
  const auto guide = noise(std::size_t{kSmallW} * kSmallH, 9);
  const auto full = noise(std::size_t{kFullW} * kFullH, 10);
  // A small mask and guide, plus a full-size guide.
  for (auto _ : st) benchmark::DoNotOptimize(guided_filter(mask, guide, kSmallW, kSmallH, full, kFullW, kFullH));
}
BENCHMARK(BM_GuidedFilter)->Unit(benchmark::kMicrosecond);

// One frame's use: the matte and the objects mask brought up along one guide, into
// buffers kept from frame to frame.
void BM_GuidedFilterPair(benchmark::State& st) {
  const auto alpha = subject_mask(kSmallW, kSmallH, 8);
  const auto objects = subject_mask(kSmallW, kSmallH, 11);
  const auto guide = noise(std::size_t{kSmallW} * kSmallH, 9);
  const auto full = noise(std::size_t{kFullW} * kFullH, 10);
  // One GuidedGuide, made by assign from the small guide, serves both masks of the frame.
  GuidedGuide prepared;
  std::vector<uint8_t> out_alpha, out_objects;
  for (auto _ : st) {
    // Preparing the guide is part of the timed work on every iteration.
    prepared.assign(guide, kSmallW, kSmallH);
    // The output buffers live outside the loop and are reused from frame to frame.
    guided_filter_into(alpha, prepared, full, kFullW, kFullH, out_alpha);
    guided_filter_into(objects, prepared, full, kFullW, kFullH, out_objects);
    benchmark::DoNotOptimize(out_objects.data());
  }
}
BENCHMARK(BM_GuidedFilterPair)->Unit(benchmark::kMicrosecond);

// A further mask along a guide whose statistics are made already (a frame's objects mask).
void BM_GuidedFilterAlongGuide(benchmark::State& st) {
  const auto alpha = subject_mask(kSmallW, kSmallH, 8);
  const auto objects = subject_mask(kSmallW, kSmallH, 11);
  const auto guide = noise(std::size_t{kSmallW} * kSmallH, 9);
  const auto full = noise(std::size_t{kFullW} * kFullH, 10);
  GuidedGuide prepared;
  // Prepared once, outside the timing.
  prepared.assign(guide, kSmallW, kSmallH);
  std::vector<uint8_t> out;
  // One untimed call fills out before the loop, so the loop measures reuse of both the guide and
  // the buffer.
  guided_filter_into(alpha, prepared, full, kFullW, kFullH, out);
  for (auto _ : st) {
    guided_filter_into(objects, prepared, full, kFullW, kFullH, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GuidedFilterAlongGuide)->Unit(benchmark::kMicrosecond);

#ifdef QUORREL_HAVE_OPENCV
// OpenCV has no fast (subsampled) guided filter: the nearest peers are its guided filter
// at the low resolution followed by a bilinear resize (comparable work), and its guided
// filter at full resolution with the equivalent radius (what the subsampling saves).
void BM_CvGuidedLowResize(benchmark::State& st) {
  const auto mask = subject_mask(kSmallW, kSmallH, 8);
  const auto guide = noise(std::size_t{kSmallW} * kSmallH, 9);
  cv::Mat m(kSmallH, kSmallW, CV_8UC1, const_cast<uint8_t*>(mask.data()));
  cv::Mat g(kSmallH, kSmallW, CV_8UC1, const_cast<uint8_t*>(guide.data()));
  cv::Mat low, out;
  for (auto _ : st) {
    // Radius 4 at 640x360 here and 8 at 1280x720 in BM_CvGuidedFull, the same reach in picture
    // terms. eps is 0.004*255*255 in both runs.
    cv::ximgproc::guidedFilter(g, m, low, 4, 0.004 * 255 * 255);
    // Bilinear upscale to the full 1280x720.
    cv::resize(low, out, cv::Size(kFullW, kFullH), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CvGuidedLowResize)->Unit(benchmark::kMicrosecond);

void BM_CvGuidedFull(benchmark::State& st) {
  const auto mask = subject_mask(kFullW, kFullH, 8);
  const auto guide = noise(std::size_t{kFullW} * kFullH, 10);
  cv::Mat m(kFullH, kFullW, CV_8UC1, const_cast<uint8_t*>(mask.data()));
  cv::Mat g(kFullH, kFullW, CV_8UC1, const_cast<uint8_t*>(guide.data()));
  cv::Mat out;
  for (auto _ : st) {
    cv::ximgproc::guidedFilter(g, m, out, 8, 0.004 * 255 * 255);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CvGuidedFull)->Unit(benchmark::kMicrosecond);
#endif

// ---- clean plate ----

struct PlateFixture {
  // A dim frame with every byte in 60..70, at the small grid size.
  Frame small = rgba_frame(kSmallW, kSmallH, 11, 60, 70);
  std::vector<uint8_t> alpha = subject_mask(kFullW, kFullH, 12);
  std::vector<uint8_t> person = subject_mask(kSmallW, kSmallH, 13);
  CleanPlate plate{kSmallW, kSmallH};

  PlateFixture() {
    // Learned for long enough that the masks are live.
    for (int i = 0; i < 25; ++i) {
      // Each round loads the frame before learning, the order the per-frame stage below also
      // keeps.
      plate.load_frame(small.rgba);
      plate.learn(alpha, kFullW, kFullH, std::span<const uint8_t>(person));
    }
  }
};

void BM_CleanPlateLoadFrame(benchmark::State& st) {
  // The fixture is built before the loop, so its 25 learning rounds are not timed.
  PlateFixture f;
  for (auto _ : st) f.plate.load_frame(f.small.rgba);
}
BENCHMARK(BM_CleanPlateLoadFrame)->Unit(benchmark::kMicrosecond);

void BM_CleanPlateApply(benchmark::State& st) {
  PlateFixture f;
  // Loaded once, so that only apply is timed.
  f.plate.load_frame(f.small.rgba);
  std::vector<uint8_t> alpha;
  for (auto _ : st) {
    st.PauseTiming();
    // apply changes alpha, so it is restored from the full-size mask outside the timing.
    alpha = f.alpha;
    st.ResumeTiming();
    f.plate.apply(alpha, kFullW, std::span<const uint8_t>(f.person), true);
    benchmark::DoNotOptimize(alpha.data());
  }
}
BENCHMARK(BM_CleanPlateApply)->Unit(benchmark::kMicrosecond);

void BM_CleanPlateLearn(benchmark::State& st) {
  PlateFixture f;
  // Repeats learning on unchanged inputs.
  for (auto _ : st) f.plate.learn(f.alpha, kFullW, kFullH, std::span<const uint8_t>(f.person));
}
BENCHMARK(BM_CleanPlateLearn)->Unit(benchmark::kMicrosecond);

// The whole refinement stage as the classic engine runs it per frame: the plate's load,
// apply and learn around the matte's refinement, at 720p on a 640×360 small frame (ratio
// 2) and at 640×360 (ratio 1).
void BM_RefineStage(benchmark::State& st) {
  const uint32_t w = st.range(0), h = st.range(1);
  const Frame small = rgba_frame(kSmallW, kSmallH, 11, 60, 70);
  const auto alpha0 = subject_mask(w, h, 12);
  const auto person = subject_mask(kSmallW, kSmallH, 13);
  const auto luma_a = noise(std::size_t{kSmallW} * kSmallH, 6, 90, 110);
  const auto luma_b = noise(std::size_t{kSmallW} * kSmallH, 7, 90, 110);
  CleanPlate plate{kSmallW, kSmallH};
  Matte matte;
  std::vector<uint8_t> alpha;
  bool flip = false;
  // One frame in order: restore alpha, alternate the luma, then load, apply, refine with the
  // learning done inside it, and finally finish_learning.
  auto frame = [&] {
    alpha = alpha0;
    flip = !flip;
    const std::span<const uint8_t> p(person);
    plate.load_frame(small.rgba);
    plate.apply(alpha, w, p, true);
    // The counts are summed through atomics over every call of the row callback, then handed over
    // once refine has returned.
    std::atomic<uint32_t> confident{0}, changed{0};
    matte.refine(alpha, w, h, p, flip ? luma_b : luma_a, kSmallW, kSmallH, std::span<const uint8_t>(plate.alpha_max),
                 [&](std::size_t begin, std::size_t end) {
                   // Plate learning runs from inside refine, one row range per call, on the
                   // matte's alpha_half and person_half.
                   const auto counts =
                       plate.learn_rows(matte.alpha_half, std::span<const uint8_t>(matte.person_half), begin, end);
                   confident += counts.confident;
                   changed += counts.changed;
                 });
    plate.finish_learning({confident.load(), changed.load()});
  };
  for (int i = 0; i < 25; ++i) frame();  // learned for long enough that the masks are live
  for (auto _ : st) {
    frame();
    benchmark::DoNotOptimize(alpha.data());
  }
}
BENCHMARK(BM_RefineStage)->Args({kFullW, kFullH})->Args({kSmallW, kSmallH})->Unit(benchmark::kMicrosecond);

// ---- low light ----

void BM_LowLightUpdate(benchmark::State& st) {
  // A dark frame with every byte in 20..60.
  const Frame small = rgba_frame(kSmallW, kSmallH, 14, 20, 60);
  LowLight l;
  // Updates again and again from the same frame.
  for (auto _ : st) l.update(small);
}
BENCHMARK(BM_LowLightUpdate)->Unit(benchmark::kMicrosecond);

void BM_LowLightBrighten(benchmark::State& st) {
  const uint32_t w = st.range(0), h = st.range(1);
  const Frame frame = rgba_frame(w, h, 15, 20, 60);
  LowLight l;
  // One update first gives brighten a state to work from.
  l.update(frame);
  for (auto _ : st) benchmark::DoNotOptimize(l.brighten(frame));
}
BENCHMARK(BM_LowLightBrighten)->Args({kSmallW, kSmallH})->Args({kFullW, kFullH})->Unit(benchmark::kMicrosecond);

void BM_LowLightRestore(benchmark::State& st) {
  const Frame dark = rgba_frame(kSmallW, kSmallH, 16, 20, 60);
  LowLight l;
  l.update(dark);
  // A full-size buffer at 3 bytes per pixel.
  auto fg = noise(std::size_t{kFullW} * kFullH * 3, 17);
  for (auto _ : st) {
    // fg is changed in place and never restored, so later iterations run on bytes that are already
    // restored.
    l.restore_in_place(fg);
    benchmark::DoNotOptimize(fg.data());
  }
}
BENCHMARK(BM_LowLightRestore)->Unit(benchmark::kMicrosecond);

#ifdef QUORREL_HAVE_OPENCV
void BM_CvLutBrighten(benchmark::State& st) {
  const int w = st.range(0), h = st.range(1);
  const Frame frame = rgba_frame(w, h, 15, 20, 60);
  LowLight l;
  l.update(frame);
  cv::Mat table(1, 256, CV_8UC4);
  // Entry v sends R, G and B through l.forward()[v] and alpha to 255, a per-channel table for
  // cv::LUT.
  for (int v = 0; v < 256; ++v) table.at<cv::Vec4b>(0, v) = {l.forward()[v], l.forward()[v], l.forward()[v], 255};
  cv::Mat in(h, w, CV_8UC4, const_cast<uint8_t*>(frame.rgba.data())), out;
  for (auto _ : st) {
    cv::LUT(in, table, out);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CvLutBrighten)->Args({kSmallW, kSmallH})->Args({kFullW, kFullH})->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
