/*
 * Builds the byte replies of the live preview: an 8-byte sequence number, followed by a JPEG when
 * a frame is present. Frames wider than kPreviewMaxWidth are first scaled to the fixed preview
 * size.
 */
#include "quorrel/app/commands/preview_frame.hpp"

#include <algorithm>
#include <span>

#include "quorrel/core/scale.hpp"

namespace quorrel {

// Least significant byte first: seq 258 gives 02 01 00 00 00 00 00 00.
std::vector<uint8_t> preview_seq_bytes(uint64_t seq) {
  std::vector<uint8_t> bytes(8);
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(seq >> (8 * i));
  return bytes;
}

Result<std::vector<uint8_t>> encode_preview_frame(const Frame& frame, uint64_t seq, JpegEncoder& encoder) {
  uint64_t row_bytes = 0;
  uint64_t needed = 0;
  // Computes width times 4 times height in 64 bits with overflow checks. A buffer shorter than
  // that is refused, and a longer one is cut to the first needed bytes.
  if (__builtin_mul_overflow(uint64_t{frame.width}, uint64_t{4}, &row_bytes) ||
      __builtin_mul_overflow(row_bytes, uint64_t{frame.height}, &needed) || needed > frame.rgba.size()) {
    return fail("frame buffer size mismatch");
  }
  std::span<const uint8_t> pixels(frame.rgba.data(), static_cast<std::size_t>(needed));
  uint32_t width = frame.width;
  uint32_t height = frame.height;
  std::vector<uint8_t> scaled;
  if (width > kPreviewMaxWidth && height > 0) {
    scaled = resize_rgba_bytes(pixels, width, height, kPreviewWidth, kPreviewHeight);
    pixels = scaled;
    width = kPreviewWidth;
    height = kPreviewHeight;
  }
  // The encoder reads three of every four bytes, so the alpha channel never needs a copy.
  auto jpeg = encoder.encode(pixels, width, height, 4, kPreviewJpegQuality);
  if (!jpeg) return fail(std::move(jpeg.error()));
  std::vector<uint8_t> reply;
  // Reserves room for the header plus at least kPreviewJpegRoom bytes of JPEG.
  reply.reserve(8 + std::max(kPreviewJpegRoom, jpeg->size()));
  const std::vector<uint8_t> head = preview_seq_bytes(seq);
  reply.insert(reply.end(), head.begin(), head.end());
  reply.insert(reply.end(), jpeg->begin(), jpeg->end());
  return reply;
}

}  // namespace quorrel
