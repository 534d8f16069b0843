#pragma once
// Small helpers shared by the capture tests.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/capture/sim_media_platform.hpp"

namespace quorrel::testing {

inline std::shared_ptr<media::SimMediaPlatform> sim_with(std::vector<media::SimDevice> devices) {
  media::SimScript script;
  script.device_lists = {std::move(devices)};
  return std::make_shared<media::SimMediaPlatform>(std::move(script));
}

// Calls whose text starts with `prefix`.
inline std::vector<std::string> calls_starting(const media::SimMediaPlatform& sim, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& c : sim.calls())
    if (c.starts_with(prefix)) out.push_back(c);
  return out;
}

// The attempts made, one text each: the activated device and how video processing was
// asked for ("cam-1 advanced" or "cam-1 plain").
inline std::vector<std::string> attempts(const media::SimMediaPlatform& sim) {
  std::vector<std::string> out;
  for (const std::string& c : sim.calls()) {
    if (c.starts_with("ActivateObject ")) out.push_back(c.substr(15));
    if (c == "SetUINT32 EnableAdvancedVideoProcessing=1" && !out.empty()) out.back() += " advanced";
    if (c == "SetUINT32 EnableVideoProcessing=1" && !out.empty()) out.back() += " plain";
  }
  return out;
}

// Blue-green-red-x pixels with a distinct value in every byte; rows of `stride` bytes.
inline std::vector<uint8_t> bgrx_buffer(uint32_t width, uint32_t height, std::size_t stride, std::size_t extra = 0) {
  std::vector<uint8_t> b(stride * height + extra, 0xEE);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < 4; ++c)
        b[y * stride + x * 4 + c] = static_cast<uint8_t>(x * 7 + y * 13 + c * 61);
  return b;
}

// Sets or clears an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quorrel::testing
