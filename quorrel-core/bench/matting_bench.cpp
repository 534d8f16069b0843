// A matting run on the stand-in network at the engine's two sizes, split into the
// network's share (the bare session with the same inputs) and our own pre- and post-processing
// (planes from RGBA, 16-bit conversion, matte and foreground bytes, state copies).
#include <benchmark/benchmark.h>

#include "quorrel/testing/test_data.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorrel/core/matting.hpp"
#include "quorrel/core/session.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace {

using namespace quorrel;

struct Size { uint32_t width, height, target; };
constexpr Size kSizes[] = {{640, 360, 480}, {1280, 720, 512}};

std::vector<uint8_t> frame(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 37 + (i >> 10));
  return rgba;
}

std::filesystem::path stand_in(bool half) {
  return testing::stand_in_model(half ? "matting_fp16.onnx" : "matting.onnx");
}

// Each iteration times the whole run as the engine calls it and, right after, the bare
// session with the same inputs already prepared; alternating them keeps a busy machine
// from favouring either. run_ms - network_ms is our own share.
void BM_MattingSplit(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const Size size = kSizes[state.range(0)];
  const bool half = state.range(1) != 0;
  // workers 1: everything on the calling thread, the plain cost of our own work.
  std::optional<pool::ScopedWorkers> single;
  if (state.range(2) == 1) single.emplace(1);
  auto model = MattingModel::create(stand_in(half));
  if (!model) throw std::runtime_error(model.error());
  auto options = new_session_builder();
  auto session = Session::load(std::move(*options), stand_in(half));
  if (!session) throw std::runtime_error(session.error());

  const auto rgba = frame(size.width, size.height);
  const std::size_t count = std::size_t{3} * size.width * size.height;
  std::vector<float> src32(count);
  std::vector<uint16_t> src16(count);
  for (std::size_t i = 0; i < count; ++i) {
    src32[i] = static_cast<float>(rgba[(i % (count / 3)) * 4 + i / (count / 3)]) * 0.003921569f;
    src16[i] = float_to_half(src32[i]);
  }
  const ElementType type = half ? ElementType::float16 : ElementType::float32;
  const std::vector<int64_t> shape{1, 3, size.height, size.width};
  std::vector<Tensor> states;  // as they look after the first frame
  for (int64_t k = 1; k <= 4; ++k) states.push_back(Tensor::zeros(type, {1, k, 2, 2}));
  const float ratio = downsample_ratio(size.width, size.height, size.target);
  std::vector<InputTensor> inputs{half ? InputTensor::f16("src", src16, shape) : InputTensor::f32("src", src32, shape)};
  for (int k = 0; k < 4; ++k) inputs.push_back(states[k].as_input("r" + std::to_string(k + 1) + "i"));
  inputs.push_back(InputTensor::f32("downsample_ratio", {&ratio, 1}, {1}));
  const std::vector<std::string> names{"pha", "fgr", "r1o", "r2o", "r3o", "r4o"};

  double run_seconds = 0, network_seconds = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    auto out = model->run(rgba, size.width, size.height, size.target);
    const auto t1 = clock::now();
    if (!out) throw std::runtime_error(out.error());
    benchmark::DoNotOptimize(out->alpha.data());
    auto bare = session->run(inputs, names);
    const auto t2 = clock::now();
    if (!bare) throw std::runtime_error(bare.error());
    run_seconds += std::chrono::duration<double>(t1 - t0).count();
    network_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["run_ms"] = run_seconds * 1000 / n;
  state.counters["network_ms"] = network_seconds * 1000 / n;
  state.counters["ours_ms"] = (run_seconds - network_seconds) * 1000 / n;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"size", "half", "workers"});
  for (int workers : {0, 1}) {  // 0: the shared pool
    for (int half : {0, 1}) {
      for (int s : {0, 1}) b->Args({s, half, workers});
    }
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

BENCHMARK(BM_MattingSplit)->Apply(sizes);

}  // namespace
