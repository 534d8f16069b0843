// Background pictures: the first byte picks the decoder, the rest is the file. A decoded
// picture has exactly width * height * 4 bytes within the pixel limit.
#include "check.hpp"
#include "quorrel/core/image_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  constexpr quorrel::ImageKind kKinds[] = {quorrel::ImageKind::Png, quorrel::ImageKind::Jpeg, quorrel::ImageKind::Webp,
                                           quorrel::ImageKind::Bmp};
  constexpr uint64_t kMaxPixels = 1 << 20;
  const auto kind = kKinds[data[0] % 4];
  if (auto image = quorrel::decode_image(std::span(data + 1, size - 1), kind, kMaxPixels)) {
    const uint64_t pixels = uint64_t{image->width} * image->height;
    fuzz_check(pixels <= kMaxPixels, "the pixel limit holds");
    fuzz_check(image->rgba.size() == pixels * 4, "four bytes per pixel");
  }
  return 0;
}
