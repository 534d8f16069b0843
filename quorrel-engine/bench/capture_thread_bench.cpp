// Capture hand-over latency: from the moment a camera read can return until the engine,
// already waiting for a frame, wakes with it (the read's conversion, the store into the
// slot and the wake-up). The simulated camera holds each read back until released; the
// release instant is the start. Median and 99th percentile over all repetitions, for a
// full 1280×720 read (conversion included) and a tiny frame (the hand-over alone), and
// the same two wake-ups without any of our code as the machine's floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "quorrel/capture/sim_media_platform.hpp"
#include "quorrel/engine/capture_thread.hpp"

namespace quorrel {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// One hand-over on a freshly opened camera; answers its latency in microseconds.
double one_hand_over(uint32_t width, uint32_t height) {
  media::SimScript script;
  script.device_lists = {{media::sim_camera("Kamera", "cam", {media::sim_native(width, height, 30, 1, "NV12")})}};
  script.record_calls = false;
  auto sim = std::make_shared<media::SimMediaPlatform>(std::move(script));
  auto capture = open_camera(sim, std::nullopt, std::nullopt);
  if (!capture) return -1;
  sim->queue_reads("cam", {media::SimRead{.bytes = std::vector<uint8_t>(std::size_t{width} * height * 4, 80),
                                          .blocks = true}});
  CaptureThread thread = CaptureThread::start(std::move(*capture), system_clock());
  while (sim->blocked_reads() == 0) std::this_thread::yield();

  std::atomic<Steady::rep> released{0};
  std::thread releaser([&] {
    std::this_thread::sleep_for(2ms);  // the engine is waiting by then
    released = Steady::now().time_since_epoch().count();
    sim->release_blocked_reads("cam");
  });
  auto frame = thread.wait_for_frame(5s);
  const auto woken = Steady::now().time_since_epoch().count();
  releaser.join();
  thread.stop();
  if (!frame) return -1;
  return std::chrono::duration<double, std::micro>(Steady::duration(woken - released.load())).count();
}

void BM_CaptureHandOver(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0)), height = static_cast<uint32_t>(state.range(1));
  std::vector<double> latencies;
  for (auto _ : state) {
    const double us = one_hand_over(width, height);
    if (us < 0) {
      state.SkipWithError("camera failed");
      return;
    }
    latencies.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}
BENCHMARK(BM_CaptureHandOver)->Args({1280, 720})->Args({8, 4})->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor under the hand-over on this machine: the same two wake-ups (release → reading
// thread → waiting engine) with plain condition variables and nothing in between.
double one_plain_double_wake() {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false, stored = false;
  std::thread reader([&] {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return released; });
    stored = true;
    lock.unlock();
    cv.notify_all();
  });
  std::atomic<Steady::rep> start{0};
  std::thread releaser([&] {
    std::this_thread::sleep_for(2ms);
    start = Steady::now().time_since_epoch().count();
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return stored; });
  }
  const auto woken = Steady::now().time_since_epoch().count();
  reader.join();
  releaser.join();
  return std::chrono::duration<double, std::micro>(Steady::duration(woken - start.load())).count();
}

void BM_PlainDoubleWake(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    const double us = one_plain_double_wake();
    latencies.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}
BENCHMARK(BM_PlainDoubleWake)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorrel
