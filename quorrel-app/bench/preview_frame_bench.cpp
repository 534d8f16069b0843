// The preview reply of a 1280x720 engine frame (scaled to 640x360, JPEG quality 74) beside
// the floor: libjpeg-turbo alone encoding a picture that is already 640x360, with the same
// subsampling and DCT as the program's encoder.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "quorrel/app/commands/preview_frame.hpp"

namespace quorrel {
namespace {

Frame test_frame(uint32_t width, uint32_t height) {
  Frame frame;
  frame.width = width;
  frame.height = height;
  frame.rgba.resize(std::size_t{width} * height * 4);
  // Smooth gradients with a little texture, closer to a camera picture than noise.
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &frame.rgba[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / width);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = static_cast<uint8_t>((x ^ y) & 0x3f);
      p[3] = 255;
    }
  }
  return frame;
}

void BM_PreviewFrame1280x720(benchmark::State& state) {
  const Frame frame = test_frame(1280, 720);
  JpegEncoder encoder;
  for (auto _ : state) {
    auto reply = encode_preview_frame(frame, 1, encoder);
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PreviewFrame1280x720)->Unit(benchmark::kMicrosecond);

void BM_TurboJpegFloor640x360(benchmark::State& state) {
  const Frame frame = test_frame(640, 360);
  tjhandle handle = tjInitCompress();
  unsigned char* buffer = tjAlloc(static_cast<int>(tjBufSize(640, 360, TJSAMP_420)));
  for (auto _ : state) {
    unsigned long size = tjBufSize(640, 360, TJSAMP_420);
    if (tjCompress2(handle, frame.rgba.data(), 640, 0, 360, TJPF_RGBA, &buffer, &size, TJSAMP_420,
                    kPreviewJpegQuality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(handle));
    }
    benchmark::DoNotOptimize(buffer);
  }
  tjFree(buffer);
  tjDestroy(handle);
}
BENCHMARK(BM_TurboJpegFloor640x360)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorrel
