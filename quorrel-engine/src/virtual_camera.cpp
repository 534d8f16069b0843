#include "quorrel/engine/virtual_camera.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/engine/engine_host.hpp"

namespace quorrel {

namespace {

static_assert(std::endian::native == std::endian::little, "the word kernels read pixels as little-endian words");

// A pixel read as a word is red | green << 8 | blue << 16 | alpha << 24; byte-swapped and
// shifted down a byte it is blue | green << 8 | red << 16, the library's three bytes.
uint64_t bgr_of(uint32_t pixel) { return std::byteswap(pixel) >> 8; }

void pixels_to_bgr_words(const uint8_t* src, uint8_t* dst, std::size_t pixels) {
  std::size_t i = 0;
  for (; i + 4 <= pixels; i += 4) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, src + 4 * i, 8);
    std::memcpy(&b, src + 4 * i + 8, 8);
    const uint64_t c0 = bgr_of(static_cast<uint32_t>(a)), c1 = bgr_of(static_cast<uint32_t>(a >> 32));
    const uint64_t c2 = bgr_of(static_cast<uint32_t>(b)), c3 = bgr_of(static_cast<uint32_t>(b >> 32));
    const uint64_t low = c0 | c1 << 24 | c2 << 48;
    const auto high = static_cast<uint32_t>(c2 >> 16 | c3 << 8);
    std::memcpy(dst + 3 * i, &low, 8);
    std::memcpy(dst + 3 * i + 8, &high, 4);
  }
  for (; i < pixels; ++i) {
    dst[3 * i] = src[4 * i + 2];
    dst[3 * i + 1] = src[4 * i + 1];
    dst[3 * i + 2] = src[4 * i];
  }
}

using PixelsToBgr = void (*)(const uint8_t*, uint8_t*, std::size_t);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Four pixels per byte shuffle. Each 16-byte store reaches four bytes past its twelve; they
// are the next pixels' and are written again, so it runs only while two more pixels follow
// and the row's end is left to the word kernel.
__attribute__((target("ssse3"))) void pixels_to_bgr_ssse3(const uint8_t* src, uint8_t* dst, std::size_t pixels) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 6 <= pixels; i += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), _mm_shuffle_epi8(four, order));
  }
  pixels_to_bgr_words(src + 4 * i, dst + 3 * i, pixels - i);
}

// Where output byte 64k + j of a 64-pixel block comes from, counted from the first byte of
// input register k (bit 6 picks register k + 1): byte j of the block's 192 is colour j % 3
// of pixel j / 3, and blue, green, red sit at bytes 2, 1, 0 of a pixel's four.
struct BlockOrder {
  alignas(64) uint8_t index[3][64];
};
constexpr BlockOrder block_order() {
  BlockOrder order{};
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t j = 0; j < 64; ++j) {
      const std::size_t out = 64 * k + j;
      order.index[k][j] = static_cast<uint8_t>(4 * (out / 3) + 2 - out % 3 - 64 * k);
    }
  return order;
}
constexpr BlockOrder kBlockOrder = block_order();

// Sixty-four pixels a step: four 64-byte loads, three two-register byte permutes, three
// 64-byte stores that end exactly at the block's last byte; the rest goes to the kernels above.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void pixels_to_bgr_vbmi(const uint8_t* src, uint8_t* dst,
                                                                             std::size_t pixels) {
  const __m512i order0 = _mm512_load_si512(kBlockOrder.index[0]);
  const __m512i order1 = _mm512_load_si512(kBlockOrder.index[1]);
  const __m512i order2 = _mm512_load_si512(kBlockOrder.index[2]);
  std::size_t i = 0;
  for (; i + 64 <= pixels; i += 64) {
    const uint8_t* in = src + 4 * i;
    const __m512i a = _mm512_loadu_si512(in), b = _mm512_loadu_si512(in + 64);
    const __m512i c = _mm512_loadu_si512(in + 128), d = _mm512_loadu_si512(in + 192);
    uint8_t* out = dst + 3 * i;
    _mm512_storeu_si512(out, _mm512_permutex2var_epi8(a, order0, b));
    _mm512_storeu_si512(out + 64, _mm512_permutex2var_epi8(b, order1, c));
    _mm512_storeu_si512(out + 128, _mm512_permutex2var_epi8(c, order2, d));
  }
  pixels_to_bgr_ssse3(src + 4 * i, dst + 3 * i, pixels - i);
}

PixelsToBgr fastest_kernel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi"))
    return pixels_to_bgr_vbmi;
  return __builtin_cpu_supports("ssse3") ? pixels_to_bgr_ssse3 : pixels_to_bgr_words;
}
#else
PixelsToBgr fastest_kernel() { return pixels_to_bgr_words; }
#endif

}  // namespace

void rgba_pixels_to_bgr(std::span<const uint8_t> rgba, std::span<uint8_t> bgr, bool allow_simd) {
  static const PixelsToBgr fastest = fastest_kernel();
  const std::size_t pixels = std::min(bgr.size() / 3, rgba.size() / 4);
  if (pixels == 0) return;
  (allow_simd ? fastest : pixels_to_bgr_words)(rgba.data(), bgr.data(), pixels);
}

void rgba_rows_to_bgr(std::span<const uint8_t> rgba, std::span<uint8_t> bgr) {
  constexpr std::size_t in_row = VirtualCamera::kInputRowBytes, out_row = VirtualCamera::kRowBytes;
  const std::size_t in_rows = (rgba.size() + in_row - 1) / in_row;
  const std::size_t out_rows = bgr.size() / out_row;
  const std::size_t rows = std::min(in_rows, out_rows);
  // Two long bands a thread: each streams through its rows in order, which memory serves
  // faster than many short chunks taken in turn.
  const std::size_t bands = std::min<std::size_t>(rows, 2 * (std::size_t{pool::worker_count()} + 1));
  pool::parallel_for(bands, rows * VirtualCamera::kWidth, [&](std::size_t band) {
    const std::size_t end = (band + 1) * rows / bands;
    for (std::size_t r = band * rows / bands; r < end; ++r) {
      const std::size_t in_len = std::min(in_row, rgba.size() - r * in_row);
      rgba_pixels_to_bgr(rgba.subspan(r * in_row, in_len), bgr.subspan(r * out_row, out_row));
    }
  });
}

Result<VirtualCamera> VirtualCamera::create(const std::filesystem::path& library_file) {
  auto library = LoadedLibrary::load(library_file);
  // The loader's fixed text is what the log and the settings page show; the system's own
  // wording stays out of both.
  if (!library) return fail(std::move(library.error().text));
  auto create_camera = library->function<vcam_abi::CreateCamera>(vcam_abi::kCreateCamera);
  if (!create_camera) return fail(std::move(create_camera.error().text));  // unloads on the way out
  void* camera = (*create_camera)(static_cast<int32_t>(kWidth), static_cast<int32_t>(kHeight), kFps);
  if (camera == nullptr)
    return fail("Virtuelle Kamera konnte nicht erstellt werden (läuft Quorrel schon ein zweites Mal?)");
  return VirtualCamera(std::vector<uint8_t>(kBufferBytes, 0), camera, std::move(*library));
}

VirtualCamera::VirtualCamera(VirtualCamera&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      camera_(std::exchange(other.camera_, nullptr)),
      library_(std::move(other.library_)) {}

VirtualCamera& VirtualCamera::operator=(VirtualCamera&& other) noexcept {
  if (this != &other) {
    release();
    buffer_ = std::move(other.buffer_);
    camera_ = std::exchange(other.camera_, nullptr);
    library_ = std::move(other.library_);
  }
  return *this;
}

VirtualCamera::~VirtualCamera() { release(); }

void VirtualCamera::release() {
  if (camera_ != nullptr) {
    if (auto delete_camera = library_.function<vcam_abi::DeleteCamera>(vcam_abi::kDeleteCamera))
      (*delete_camera)(camera_);
    camera_ = nullptr;
  }
  library_.unload();
  buffer_ = {};
}

void VirtualCamera::send_frame(std::span<const uint8_t> rgba) {
  if (camera_ == nullptr) return;
  rgba_rows_to_bgr(rgba, buffer_);
  send_converted();
}

void VirtualCamera::convert_row(std::size_t y, const uint8_t* rgba_row) {
  if (y >= kHeight || buffer_.size() < kBufferBytes) return;
  rgba_pixels_to_bgr(std::span<const uint8_t>(rgba_row, kInputRowBytes),
                     std::span<uint8_t>(buffer_).subspan(y * kRowBytes, kRowBytes));
}

void VirtualCamera::send_converted() {
  if (camera_ == nullptr) return;
  // Looked up anew for every frame; the lookup costs far less than the conversion.
  auto send = library_.function<vcam_abi::SendFrame>(vcam_abi::kSendFrame);
  if (!send) return;
  (*send)(camera_, buffer_.data());
}

bool VirtualCamera::is_connected() const {
  if (camera_ == nullptr) return false;
  auto connected = library_.function<vcam_abi::IsConnected>(vcam_abi::kIsConnected);
  if (!connected) return false;
  return (*connected)(camera_) != 0;
}

std::filesystem::path vcam_library_path(const EngineHost& host) {
  const std::string_view name = vcam_library_file_name();
  const auto dev = development_library_dir();
  // Without either, the bare name: the loader refuses it by name instead of searching for it.
  return host.resolve_resource(name, dev ? *dev / name : std::filesystem::path(name));
}

}  // namespace quorrel
