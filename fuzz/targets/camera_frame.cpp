// Frames as a camera hands them over: a buffer of any length for a camera of some size.
// The first two bytes pick the camera's width and height (1 to 64), the third whether and
// how small to read; the rest is the sample's buffer. A frame read has exactly width *
// height * 4 bytes.
#include "check.hpp"
#include "quorrel/capture/frame_read.hpp"
#include "quorrel/capture/sim_media_platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrel;
  if (size < 3) return 0;
  const uint32_t width = 1 + data[0] % 64;
  const uint32_t height = 1 + data[1] % 64;
  const bool scale = (data[2] & 1) != 0;
  const uint32_t divisor = 1 + (data[2] >> 1) % 4;
  media::SimScript script;
  script.record_calls = false;
  script.device_lists = {{media::sim_camera("Kamera", "cam", {media::sim_native(width, height, 30, 1, "NV12")})}};
  auto sim = std::make_shared<media::SimMediaPlatform>(std::move(script));
  auto capture = open_camera(sim, std::nullopt, std::nullopt);
  if (!capture || capture->width != width || capture->height != height) return 0;
  sim->queue_reads("cam", {media::SimRead{.bytes = std::vector<uint8_t>(data + 3, data + size)}});
  const ReadOptions options{scale, std::max<uint32_t>(1, width / divisor), std::max<uint32_t>(1, height / divisor)};
  if (auto frame = read_frame(*capture, options)) {
    fuzz_check(frame->rgba.size() == std::size_t{frame->width} * frame->height * 4, "four bytes per pixel");
  }
  return 0;
}
