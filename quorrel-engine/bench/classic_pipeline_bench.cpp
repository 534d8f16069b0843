// The classic pipeline on the stand-in matting network, with an analysis thread that
// answers every job at once with fixed person and object masks, so that the clean plate,
// the refinement and the object merge do their full work. Counters: milliseconds a frame
// of each stage the pipeline times itself ("Matte" is mostly the network).
#include <benchmark/benchmark.h>

#include <array>
#include <stdexcept>
#include <thread>

#include "quorrel/core/scale.hpp"
#include "quorrel/engine/classic_pipeline.hpp"
#include "quorrel/testing/test_data.hpp"

namespace {

using namespace quorrel;

Frame camera_like(uint32_t width, uint32_t height) {
  Frame frame;
  frame.width = width;
  frame.height = height;
  frame.rgba.resize(std::size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &frame.rgba[(std::size_t{y} * width + x) * 4];
      const bool subject = x > width / 3 && x < 2 * width / 3 && y > height / 5;
      px[0] = subject ? 230 : static_cast<uint8_t>(x * 7 + y);
      px[1] = static_cast<uint8_t>(120 + (x ^ y) % 60);
      px[2] = static_cast<uint8_t>(140 + y % 50);
      px[3] = 255;
    }
  }
  return frame;
}

// range(0): full width (1280 or 640); range(1): 1 for high quality.
void BM_ClassicPipeline(benchmark::State& bench) {
  const uint32_t width = static_cast<uint32_t>(bench.range(0));
  const uint32_t height = width * 9 / 16;
  const bool hd = bench.range(1) != 0;

  ClassicState state;
  auto model = MattingModel::create(testing::stand_in_model("matting.onnx"));
  if (!model) throw std::runtime_error(model.error());
  state.matting_model = std::move(*model);

  auto [job_tx, job_rx] = make_channel<AnalysisJob>();
  auto [result_tx, result_rx] = make_channel<AnalysisResult>();
  std::thread answerer([jobs = std::move(job_rx), results = std::move(result_tx)]() mutable {
    AnalysisResult answer;
    answer.person_mask = std::vector<uint8_t>(640 * 360, 0);
    answer.objects_mask = std::vector<uint8_t>(640 * 360, 0);
    for (uint32_t y = 72; y < 360; ++y) {
      for (uint32_t x = 213; x < 427; ++x) (*answer.person_mask)[y * 640 + x] = 240;
      for (uint32_t x = 430; x < 500 && y < 200; ++x) (*answer.objects_mask)[y * 640 + x] = 230;
    }
    while (jobs.recv()) {
      if (!results.send(answer)) break;
    }
  });

  AnalysisExchange exchange(AnalysisLink{std::move(job_tx), std::move(result_rx)}, std::chrono::seconds(5));
  Clock& clock = system_clock();
  Clock::Instant stage_clock = clock.now();
  std::array<Clock::Duration, 9> stage_times{};
  PreviewShared preview;
  const ClassicFrameContext context{clock, stage_clock, stage_times, preview, &exchange, {}};

  const Frame camera = camera_like(width, height);
  Frame small{width == 640 ? camera.rgba : resize_rgba_bytes(camera.rgba, width, height, 640, 360), std::nullopt,
              std::nullopt, 640, 360};
  {
    // The first run of a size creates its session; the engine does that while warming up.
    Frame warm = camera;
    run_classic_pipeline(state, context, warm, small, SubjectMode::PersonAndObjects, hd);
    stage_times = {};
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    Frame full = camera;
    bench.ResumeTiming();
    run_classic_pipeline(state, context, full, small, SubjectMode::PersonAndObjects, hd);
    if (!full.alpha) throw std::runtime_error("no matte");
    benchmark::DoNotOptimize(full.alpha->data());
  }
  const double frames = static_cast<double>(bench.iterations());
  const std::array<std::pair<const char*, std::size_t>, 5> stages = {
      {{"matte_ms", kStageMatte}, {"upscale_ms", kStageUpscale}, {"person_ms", kStagePerson},
       {"refine_ms", kStageRefine}, {"objects_ms", kStageObjects}}};
  for (const auto& [name, index] : stages) {
    bench.counters[name] = std::chrono::duration<double, std::milli>(stage_times[index]).count() / frames;
  }

  { auto closing = std::move(exchange); }
  answerer.join();
}

BENCHMARK(BM_ClassicPipeline)
    ->ArgNames({"width", "hd"})
    ->Args({1280, 1})
    ->Args({1280, 0})
    ->Args({640, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
