/*
 * Reads one sample from a capture's source reader, locks its contiguous buffer and turns the BGRX
 * pixels into an RGBA Frame. The result is scaled through try_resize_fast or copied at full size.
 * The copy splits the rows into bands on the worker pool. Each row is converted by the widest
 * vector code the build and processor offer, falling back step by step to a per-pixel loop.
 * read_frame_full and read_frame_scaled are entries over read_frame, which needs a capture holding
 * both a reader and a platform.
 */
#include "quorrel/capture/frame_read.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORREL_CAPTURE_SSE2 1
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_CAPTURE_AVX2 1
#endif

#include "quorrel/core/scale.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace quorrel {

namespace {

// The scalar and SSE2 paths treat each pixel as one 32-bit word, so the byte positions they use
// hold only on little-endian hosts.
static_assert(std::endian::native == std::endian::little, "pixel words are read little-endian");

// Unlocks on every way out; a failing unlock changes nothing for the caller.
class LockedBuffer {
 public:
  // Construct only after a successful lock, since the destructor always unlocks.
  explicit LockedBuffer(media::MediaBuffer& buffer) : buffer_(buffer) {}
  ~LockedBuffer() { (void)buffer_.unlock(); }
  LockedBuffer(const LockedBuffer&) = delete;
  LockedBuffer& operator=(const LockedBuffer&) = delete;

 private:
  media::MediaBuffer& buffer_;
};

// Takes the scaled pixels by value, reorders them in place with bgra_to_rgba_inplace and moves
// them into a frame with the requested size.
Frame frame_from_scaled(std::vector<uint8_t> bgrx, uint32_t width, uint32_t height) {
  bgra_to_rgba_inplace(bgrx);
  Frame frame;
  frame.rgba = std::move(bgrx);
  frame.width = width;
  frame.height = height;
  return frame;
}

#ifdef QUORREL_CAPTURE_AVX2
// Eight pixels a step with one byte shuffle; chosen at run time where the processor has it.
__attribute__((target("avx2"))) uint32_t rows_avx2(const uint8_t* src, uint8_t* dst, uint32_t width) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7,
                                         10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + std::size_t{x} * 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + std::size_t{x} * 4),
                        _mm256_or_si256(_mm256_shuffle_epi8(p, order), alpha));
  }
  // Returns how many pixels were converted, a multiple of eight; the caller finishes the rest.
  return x;
}

// Sixteen pixels a step, the same shuffle on 64 bytes with alpha set by the same or.
__attribute__((target("avx512f,avx512bw"))) uint32_t rows_avx512(const uint8_t* src, uint8_t* dst,
                                                                 uint32_t width) {
  // Bytes 2, 1, 0, 3 of each pixel, as little-endian words.
  const __m512i order = _mm512_set4_epi32(0x0F0C0D0E, 0x0B08090A, 0x07040506, 0x03000102);
  const __m512i alpha = _mm512_set1_epi32(static_cast<int>(0xFF000000u));
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m512i p = _mm512_loadu_si512(src + std::size_t{x} * 4);
    _mm512_storeu_si512(dst + std::size_t{x} * 4, _mm512_or_si512(_mm512_shuffle_epi8(p, order), alpha));
  }
  // Returns how many pixels were converted, a multiple of sixteen.
  return x;
}

bool has_avx512() {
  // The processor check runs once, on the first call, and the static keeps the answer.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  }();
  return yes;
}

bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

}  // namespace

// Converts width BGRX pixels to RGBA with alpha 255, and src and dst must each hold width * 4
// bytes. Each stage starts where the previous one stopped. For width 37 on a processor with both
// extensions, AVX-512 does 32 and AVX2 none of the 5 left. SSE2 then does 4, and the scalar loop
// does the last one.
void bgrx_row_to_rgba(const uint8_t* src, uint8_t* dst, uint32_t width) {
  uint32_t x = 0;
#ifdef QUORREL_CAPTURE_AVX2
  if (has_avx512()) x = rows_avx512(src, dst, width);
  // AVX2 runs on what AVX-512 left, with both pointers advanced and the width reduced, so x keeps
  // counting pixels done over the whole row.
  if (has_avx2()) x += rows_avx2(src + std::size_t{x} * 4, dst + std::size_t{x} * 4, width - x);
#endif
#ifdef QUORREL_CAPTURE_SSE2
  // Four pixels a step: red down to byte 0, blue up to byte 2, green kept, alpha 255.
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i green = _mm_set1_epi32(0xFF00);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; x + 4 <= width; x += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + std::size_t{x} * 4));
    const __m128i r = _mm_and_si128(_mm_srli_epi32(p, 16), low);
    const __m128i b = _mm_slli_epi32(_mm_and_si128(p, low), 16);
    // Or-ing the alpha mask sets byte 3 to 255 whatever the X byte held.
    const __m128i o = _mm_or_si128(_mm_or_si128(r, b), _mm_or_si128(_mm_and_si128(p, green), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + std::size_t{x} * 4), o);
  }
#endif
  // Scalar tail: the word 0x00112233 (bytes B 0x33, G 0x22, R 0x11, X 0x00) becomes 0xFF332211,
  // whose bytes read R, G, B, 255.
  for (; x < width; ++x) {
    uint32_t p;
    // memcpy reads the word without needing aligned access.
    std::memcpy(&p, src + std::size_t{x} * 4, 4);
    const uint32_t o = ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16) | 0xFF000000u;
    std::memcpy(dst + std::size_t{x} * 4, &o, 4);
  }
}

// Source rows are stride bytes apart, while destination rows are packed at width * 4. Band b
// covers rows b*height/bands up to (b+1)*height/bands, so every row is done exactly once even when
// the division is uneven. For example, three workers and 480 rows give eight bands of 60 rows.
void bgrx_rows_to_rgba(const uint8_t* src, std::size_t stride, uint8_t* dst, uint32_t width, uint32_t height) {
  // Two long bands a thread: each streams through its rows in order, which memory serves
  // faster than many short chunks taken in turn.
  const std::size_t row = std::size_t{width} * 4;
  // Never more bands than rows, so no band is empty.
  const std::size_t bands = std::min<std::size_t>(height, 2 * (std::size_t{pool::worker_count()} + 1));
  pool::parallel_for(bands, std::size_t{width} * height, [&](std::size_t band) {
    const std::size_t end = (band + 1) * height / bands;
    for (std::size_t y = band * height / bands; y < end; ++y) bgrx_row_to_rgba(src + y * stride, dst + y * row, width);
  });
}

// Allocates a packed width * 4 * height RGBA buffer and fills it from the stride-spaced source.
std::vector<uint8_t> copy_frame_rgba(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                     std::size_t stride) {
  std::vector<uint8_t> out(std::size_t{width} * 4 * height);
  bgrx_rows_to_rgba(bytes.data(), stride, out.data(), width, height);
  return out;
}

CameraResult<Frame> read_frame(CameraCapture& capture, const ReadOptions& options) {
  if (!capture.reader || !capture.platform) return camera_fail("camera is closed");
  media::MediaPlatform& platform = *capture.platform;
  (void)platform.co_initialize_multithreaded();

  std::unique_ptr<media::MediaSample> sample;
  // Stream ticks without a sample carry no picture and are skipped. End of stream, or any other
  // missing sample, ends the read with an error.
  for (;;) {
    uint32_t actual_stream = 0, flags = 0;
    int64_t timestamp = 0;
    sample.reset();
    if (HResult hr = capture.reader->read_sample(media::kFirstVideoStream, 0, actual_stream, flags, timestamp, sample);
        hr_failed(hr))
      return std::unexpected(platform_error(platform, hr));
    if ((flags & media::kReadFlagStreamTick) && !sample) continue;
    if (flags & media::kReadFlagEndOfStream) return camera_fail("camera stream ended");
    if (!sample) return camera_fail("no sample from camera (flags=" + std::to_string(flags) + ")");
    break;
  }

  std::unique_ptr<media::MediaBuffer> buffer;
  if (HResult hr = sample->convert_to_contiguous_buffer(buffer); hr_failed(hr))
    return std::unexpected(platform_error(platform, hr));
  if (!buffer) return std::unexpected(platform_error(platform, 0));
  uint8_t* data = nullptr;
  uint32_t max_length = 0, length = 0;
  if (HResult hr = buffer->lock(data, max_length, length); hr_failed(hr))
    return std::unexpected(platform_error(platform, hr));
  // From here the buffer is unlocked on every return, including the layout error below.
  const LockedBuffer locked(*buffer);

  const uint32_t width = capture.width, height = capture.height;
  const uint64_t row = uint64_t{width} * 4;
  // The stride is derived from the buffer length. For 640x480, 1228800 bytes give 2560, exactly
  // one packed row. A longer buffer gives a wider stride, and each row's extra bytes are skipped.
  // The max avoids dividing by a zero height, which the check below then rejects.
  const uint64_t stride = length / std::max<uint32_t>(height, 1);
  // A zero width would pass with an empty row; it is no picture either.
  const bool layout_ok = height != 0 && width != 0 && data != nullptr && stride >= row && stride * height <= length;
  if (!layout_ok) {
    return camera_fail("unexpected camera buffer layout: " + std::to_string(width) + "x" + std::to_string(height) +
                       ", buffer=" + std::to_string(length) + " bytes");
  }
  // Only stride * height bytes are viewed; any remainder left by the integer division is ignored.
  const std::span<const uint8_t> bytes(data, static_cast<std::size_t>(stride * height));

  // Scaling is tried only on tightly packed rows. If it is not tried or try_resize_fast returns
  // nothing, the frame comes back at full camera size, not the requested one.
  if (options.scale && stride == row) {
    if (auto small = try_resize_fast(bytes, width, height, 4, options.width, options.height)) {
      return frame_from_scaled(std::move(*small), options.width, options.height);
    }
  }
  Frame frame;
  frame.rgba = copy_frame_rgba(bytes, width, height, static_cast<std::size_t>(stride));
  frame.width = width;
  frame.height = height;
  return frame;
}

CameraResult<Frame> read_frame_full(CameraCapture& capture) { return read_frame(capture, ReadOptions{}); }

CameraResult<Frame> read_frame_scaled(CameraCapture& capture, uint32_t width, uint32_t height) {
  // Turns scaling on with the requested target size.
  return read_frame(capture, ReadOptions{true, width, height});
}

}  // namespace quorrel
