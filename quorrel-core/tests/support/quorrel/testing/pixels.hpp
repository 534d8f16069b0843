#pragma once
// Fixtures shared by the pixel kernel tests: reproducible noise, and running a kernel with
// one and with three workers so that its results can be compared.
#include <cstddef>
#include <cstdint>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorrel/core/frame.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace quorrel::testing {

// n bytes of noise, the same for the same seed on every run and every machine.
inline std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A camera-like frame of one opaque colour, without matte or foreground colours.
inline Frame solid_frame(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  Frame f;
  f.width = w;
  f.height = h;
  f.rgba.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    f.rgba[4 * i] = r;
    f.rgba[4 * i + 1] = g;
    f.rgba[4 * i + 2] = b;
    f.rgba[4 * i + 3] = 255;
  }
  return f;
}

// Calls `run` once on a pool of one worker and once on a pool of three and returns both
// results, first the one-worker result. A kernel whose tasks write disjoint outputs gives
// the same result both times.
template <class Run>
auto with_one_and_three_workers(Run&& run) {
  using Result = std::decay_t<std::invoke_result_t<Run&>>;
  Result one = [&] {
    pool::ScopedWorkers scoped(1);
    return run();
  }();
  Result three = [&] {
    pool::ScopedWorkers scoped(3);
    return run();
  }();
  return std::pair<Result, Result>{std::move(one), std::move(three)};
}

}  // namespace quorrel::testing
