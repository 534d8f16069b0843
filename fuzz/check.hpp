#pragma once
// Invariant checks of the fuzz targets: a failed one prints what broke and aborts, after
// the stand-alone driver has kept the input (libFuzzer keeps it by itself).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" __attribute__((weak)) void quorrel_fuzz_save_input();

inline void fuzz_check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (quorrel_fuzz_save_input) quorrel_fuzz_save_input();
  std::abort();
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A frame rate beyond the 32-bit range reads as infinite and is written as null (JSON has
// no infinity), so only records with finite rates can round-trip.
template <class State>
bool finite_rates(const State& state) {
  return !state.cameraFormat || std::isfinite(state.cameraFormat->fps);
}
