#include "quorrel/core/compositor.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUORREL_COMPOSITOR_SSE2 1
#else
#define QUORREL_COMPOSITOR_SSE2 0
#endif

#if QUORREL_COMPOSITOR_SSE2 && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_COMPOSITOR_AVX2 1
#define QUORREL_AVX2 __attribute__((target("avx2")))
#else
#define QUORREL_COMPOSITOR_AVX2 0
#endif

#include "quorrel/core/gaussian.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/worker_pool.hpp"
#include "scale_rows.hpp"

namespace quorrel {
namespace {

constexpr uint32_t kBlurTargetWidth = 160;
constexpr std::size_t kOverlayChunkPixels = 1024;  // 4096 bytes of RGBA

// Integer part of a non-negative float as u32, saturating; NaN gives 0.
uint32_t saturating_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

// Pixels [begin, width) of one output row: the pixel's own colours or the foreground
// colours (fg, may be null) over the background row by the matte. Full coverage keeps the
// pixel as it is, also when foreground colours exist; the fourth byte is never written.
void composite_plain(uint8_t* px, const uint8_t* matte, const uint8_t* fg, const uint8_t* bg, std::size_t begin,
                     std::size_t width) {
  px += 4 * begin;
  bg += 4 * begin;
  for (std::size_t x = begin; x < width; ++x, px += 4, bg += 4) {
    const uint32_t a = matte[x];
    if (a == 255) continue;
    if (a == 0) {
      px[0] = bg[0];
      px[1] = bg[1];
      px[2] = bg[2];
      continue;
    }
    const uint8_t* f = fg ? fg + 3 * x : px;
    const uint32_t ia = 255 - a;
    const uint32_t r = (f[0] * a + bg[0] * ia) / 255;
    const uint32_t g = (f[1] * a + bg[1] * ia) / 255;
    const uint32_t b = (f[2] * a + bg[2] * ia) / 255;
    px[0] = static_cast<uint8_t>(r);
    px[1] = static_cast<uint8_t>(g);
    px[2] = static_cast<uint8_t>(b);
  }
}

#if QUORREL_COMPOSITOR_AVX2
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Eight pixels a step, without branches: (f a + bg (255 - a)) / 255 is bg itself at a = 0
// and f at a = 255, where f is the pixel's own colour (taken also where foreground colours
// exist), so the plain loop's special cases need no special treatment. Every sum stays
// below 65536 and x / 255 is exact as a high-half multiply. Answers how far it got.
QUORREL_AVX2 std::size_t composite_avx2(uint8_t* px, const uint8_t* matte, const uint8_t* fg, const uint8_t* bg,
                                        std::size_t width) {
  constexpr char Z = static_cast<char>(0x80);
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                          4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
  const __m256i rgb_to_rgbx = _mm256_setr_epi8(0, 1, 2, Z, 3, 4, 5, Z, 6, 7, 8, Z, 9, 10, 11, Z,
                                               0, 1, 2, Z, 3, 4, 5, Z, 6, 7, 8, Z, 9, 10, 11, Z);
  const __m256i fourth = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i all = _mm256_set1_epi8(-1);
  const __m256i c255 = _mm256_set1_epi16(255);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i magic = _mm256_set1_epi16(-32639);  // 32897: x / 255 = (x * 32897) >> 23
  std::size_t x = 0;
  // The foreground loads read four bytes past the eight pixels' 24.
  for (; x + 8 <= width && (!fg || 3 * x + 28 <= 3 * width); x += 8) {
    uint8_t* p = px + 4 * x;
    const __m256i own = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i back = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bg + 4 * x));
    int64_t a8;
    std::memcpy(&a8, matte + x, 8);
    const __m256i a = _mm256_shuffle_epi8(_mm256_set1_epi64x(a8), spread);
    __m256i f = own;
    if (fg) {
      const uint8_t* q = fg + 3 * x;
      const __m256i raw = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 12)), 1);
      f = _mm256_blendv_epi8(_mm256_shuffle_epi8(raw, rgb_to_rgbx), own, _mm256_cmpeq_epi8(a, all));
    }
    auto half = [&](__m256i fv, __m256i bv, __m256i av) QUORREL_AVX2 {
      const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(fv, av),
                                           _mm256_mullo_epi16(bv, _mm256_sub_epi16(c255, av)));
      return _mm256_srli_epi16(_mm256_mulhi_epu16(sum, magic), 7);
    };
    const __m256i lo = half(_mm256_unpacklo_epi8(f, zero), _mm256_unpacklo_epi8(back, zero),
                            _mm256_unpacklo_epi8(a, zero));
    const __m256i hi = half(_mm256_unpackhi_epi8(f, zero), _mm256_unpackhi_epi8(back, zero),
                            _mm256_unpackhi_epi8(a, zero));
    const __m256i mixed = _mm256_blendv_epi8(_mm256_packus_epi16(lo, hi), own, fourth);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), mixed);
  }
  _mm256_zeroupper();
  return x;
}
#endif

void composite_row(uint8_t* px, const uint8_t* matte, const uint8_t* fg, const uint8_t* bg, std::size_t width) {
  std::size_t x = 0;
#if QUORREL_COMPOSITOR_AVX2
  if (have_avx2()) x = composite_avx2(px, matte, fg, bg, width);
#endif
  composite_plain(px, matte, fg, bg, x, width);
}

#if QUORREL_COMPOSITOR_SSE2
// x / 255 for every 16-bit x.
inline __m128i div255_u16(__m128i x) { return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(-32639)), 7); }
#endif

// Red tint of the mask view for pixels [begin, end): t = ((255 - a) * 140 + 127) / 255 of
// pure red mixed in, the subject (a = 255) untouched, the fourth byte kept.
void tint_pixels(uint8_t* rgba, const uint8_t* alpha, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
#if QUORREL_COMPOSITOR_SSE2
  // Four pixels a step in 16-bit lanes; every intermediate stays below 65536. The fourth
  // channel goes through as (A * 255 + 127) / 255 = A.
  const __m128i zero = _mm_setzero_si128();
  const __m128i c255 = _mm_set1_epi16(255), c140 = _mm_set1_epi16(140), c127 = _mm_set1_epi16(127);
  const __m128i fourth = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
  const __m128i red = _mm_set_epi16(0, 0, 0, -1, 0, 0, 0, -1);
  for (; i + 4 <= end; i += 4) {
    uint32_t a4;
    std::memcpy(&a4, alpha + i, 4);
    const __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(a4)), zero);
    const __m128i t = div255_u16(_mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(c255, a), c140), c127));
    const __m128i keep = _mm_unpacklo_epi16(_mm_sub_epi16(c255, t), _mm_sub_epi16(c255, t));
    const __m128i tt = _mm_unpacklo_epi16(t, t);
    const auto lanes = [&](__m128i k, __m128i tv, __m128i v) {
      k = _mm_or_si128(_mm_andnot_si128(fourth, k), _mm_and_si128(fourth, c255));
      const __m128i add = _mm_add_epi16(_mm_and_si128(red, _mm_mullo_epi16(tv, c255)), c127);
      return div255_u16(_mm_add_epi16(_mm_mullo_epi16(v, k), add));
    };
    uint8_t* p = rgba + i * 4;
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lo = lanes(_mm_unpacklo_epi32(keep, keep), _mm_unpacklo_epi32(tt, tt), _mm_unpacklo_epi8(px, zero));
    const __m128i hi = lanes(_mm_unpackhi_epi32(keep, keep), _mm_unpackhi_epi32(tt, tt), _mm_unpackhi_epi8(px, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < end; ++i) {
    const uint32_t t = ((255 - alpha[i]) * 140u + 127) / 255;
    const uint32_t keep = 255 - t;
    uint8_t* p = rgba + i * 4;
    p[0] = static_cast<uint8_t>((p[0] * keep + 255 * t + 127) / 255);
    p[1] = static_cast<uint8_t>((p[1] * keep + 127) / 255);
    p[2] = static_cast<uint8_t>((p[2] * keep + 127) / 255);
  }
}

// The background the rows are blended over: either a whole picture owned here, one
// borrowed from the fill, or a single row repeated for every row (stride 0).
struct Background {
  std::vector<uint8_t> owned;
  const uint8_t* data = nullptr;
  std::size_t stride = 0;
  // The blurred background is enlarged row by row as the rows are composited, instead.
  std::optional<detail::RowEnlarger> enlarged;
};

std::optional<Background> blurred_background(std::span<const uint8_t> rgba, uint32_t w, uint32_t h,
                                             uint32_t radius) {
  const uint32_t f = blur_factor(w, h);
  const float sigma = blur_sigma(radius, f);
  Background bg;
  if (f == 1) {
    // Shrinking and enlarging by 1 would only copy.
    bg.owned = gaussian_blur_rgba(rgba, w, h, sigma);
  } else {
    const uint32_t sw = w / f, sh = h / f;
    const std::vector<uint8_t> small = resize_rgba_bytes(rgba, w, h, sw, sh);
    const std::vector<uint8_t> blurred = gaussian_blur_rgba(small, sw, sh, sigma);
    if (blurred.empty()) return std::nullopt;
    // The horizontally enlarged rows, kept by the calling thread from frame to frame.
    thread_local std::vector<uint8_t> mid;
    bg.enlarged.emplace(blurred, sw, sh, 4, f, mid);
    return bg;
  }
  if (bg.owned.size() != std::size_t{w} * h * 4) return std::nullopt;
  bg.data = bg.owned.data();
  bg.stride = std::size_t{w} * 4;
  return bg;
}

std::optional<Background> picture_background(const BackgroundFill::Image& image, uint32_t w, uint32_t h) {
  if (!image.rgba || image.width == 0 || image.height == 0) return std::nullopt;
  const std::vector<uint8_t>& bytes = *image.rgba;
  if (bytes.size() / 4 / image.width < image.height) return std::nullopt;
  Background bg;
  bg.stride = std::size_t{w} * 4;
  if (image.width == w && image.height == h) {
    bg.data = bytes.data();
    return bg;
  }
  bg.owned = cover_crop_resize(bytes, image.width, image.height, w, h);
  if (bg.owned.size() != std::size_t{w} * h * 4) return std::nullopt;
  bg.data = bg.owned.data();
  return bg;
}

Background colour_background(const BackgroundFill::Color& colour, uint32_t w) {
  Background bg;
  bg.owned.resize(std::size_t{w} * 4);
  for (std::size_t x = 0; x < w; ++x) {
    bg.owned[x * 4 + 0] = colour.rgb[0];
    bg.owned[x * 4 + 1] = colour.rgb[1];
    bg.owned[x * 4 + 2] = colour.rgb[2];
    bg.owned[x * 4 + 3] = 255;
  }
  bg.data = bg.owned.data();
  bg.stride = 0;
  return bg;
}

}  // namespace

uint32_t blur_factor(uint32_t width, uint32_t height) {
  for (uint32_t f = 8; f >= 2; --f) {
    if (width % f == 0 && height % f == 0 && width / f >= kBlurTargetWidth) return f;
  }
  return 1;
}

float blur_sigma(uint32_t radius, uint32_t factor) {
  return std::max(static_cast<float>(radius) / static_cast<float>(std::max(factor, 1u)), 1.0f);
}

void Compositor::compose(Frame& frame) const { compose(frame, nullptr); }

void Compositor::compose(Frame& frame, Spent* spent) const {
  std::optional<std::vector<uint8_t>> alpha = std::exchange(frame.alpha, std::nullopt);
  if (!alpha) return;
  const uint32_t w = frame.width, h = frame.height;
  const std::size_t pixels = frame.pixel_count();
  // A matte of the wrong length counts as no matte: blending it would read past its end
  // or misplace the subject.
  if (pixels == 0 || alpha->size() != pixels || frame.rgba.size() / 4 < pixels) return;

  std::optional<std::vector<uint8_t>> foreground = std::exchange(frame.foreground, std::nullopt);
  if (foreground && foreground->size() != 3 * pixels) foreground.reset();

  std::vector<uint8_t> matte = softness > 0 ? box_blur(*alpha, w, h, softness) : std::move(*alpha);
  if (matte.size() != pixels) return;

  const std::span<const uint8_t> picture(frame.rgba.data(), pixels * 4);
  std::optional<Background> bg;
  if (const auto* blur = std::get_if<BackgroundFill::Blur>(&fill.kind)) {
    bg = blurred_background(picture, w, h, blur->radius);
  } else if (const auto* colour = std::get_if<BackgroundFill::Color>(&fill.kind)) {
    bg = colour_background(*colour, w);
  } else {
    bg = picture_background(std::get<BackgroundFill::Image>(fill.kind), w, h);
  }
  if (!bg) return;

  uint8_t* rgba = frame.rgba.data();
  const uint8_t* fg = foreground ? foreground->data() : nullptr;
  const std::size_t stride = std::size_t{w} * 4;
  const detail::RowEnlarger* enlarged = bg->enlarged ? &*bg->enlarged : nullptr;
  pool::parallel_for_ranges(h, [&](std::size_t y_begin, std::size_t y_end) {
    thread_local std::vector<uint8_t> line;  // kept by each thread from frame to frame
    if (enlarged) line.resize(stride);
    for (std::size_t y = y_begin; y < y_end; ++y) {
      const uint8_t* back = bg->data + y * bg->stride;
      if (enlarged) {
        enlarged->row(y, line.data());
        back = line.data();
      }
      composite_row(rgba + y * stride, matte.data() + y * w, fg ? fg + y * w * 3 : nullptr, back, w);
    }
  });
  if (spent) {
    spent->alpha = softness > 0 ? std::move(*alpha) : std::move(matte);
    if (foreground) spent->foreground = std::move(*foreground);
  }
}

CropWindow cover_crop_window(uint32_t source_w, uint32_t source_h, uint32_t out_w, uint32_t out_h) {
  if (source_w == 0 || source_h == 0 || out_w == 0 || out_h == 0) return {};
  const float s = std::min(static_cast<float>(source_w) / static_cast<float>(out_w),
                           static_cast<float>(source_h) / static_cast<float>(out_h));
  const uint32_t cw = std::clamp(saturating_u32(static_cast<float>(out_w) * s), 1u, source_w);
  const uint32_t ch = std::clamp(saturating_u32(s * static_cast<float>(out_h)), 1u, source_h);
  return CropWindow{(source_w - cw) / 2, (source_h - ch) / 2, cw, ch};
}

std::vector<uint8_t> cover_crop_resize(std::span<const uint8_t> rgba, uint32_t source_w, uint32_t source_h,
                                       uint32_t out_w, uint32_t out_h) {
  if (source_w == 0 || source_h == 0 || out_w == 0 || out_h == 0) return {};
  if (rgba.size() / 4 / source_w < source_h) return {};
  const CropWindow win = cover_crop_window(source_w, source_h, out_w, out_h);
  if (win.width == source_w && win.height == source_h) {
    return resize_rgba_bytes(rgba.first(std::size_t{source_w} * source_h * 4), source_w, source_h, out_w, out_h);
  }
  const std::size_t row_bytes = std::size_t{win.width} * 4;
  std::vector<uint8_t> window(row_bytes * win.height);
  for (std::size_t y = 0; y < win.height; ++y) {
    const uint8_t* src = rgba.data() + ((win.y + y) * std::size_t{source_w} + win.x) * 4;
    std::memcpy(window.data() + y * row_bytes, src, row_bytes);
  }
  return resize_rgba_bytes(window, win.width, win.height, out_w, out_h);
}

Frame mask_overlay(const Frame& frame) {
  Frame out;
  out.rgba = frame.rgba;
  out.width = frame.width;
  out.height = frame.height;
  const std::size_t pixels = out.rgba.size() / 4;
  if (!frame.alpha || frame.alpha->size() != pixels) return out;

  const uint8_t* alpha = frame.alpha->data();
  uint8_t* rgba = out.rgba.data();
  const std::size_t chunks = (pixels + kOverlayChunkPixels - 1) / kOverlayChunkPixels;
  pool::parallel_for(chunks, [&](std::size_t c) {
    const std::size_t begin = c * kOverlayChunkPixels;
    tint_pixels(rgba, alpha, begin, std::min(begin + kOverlayChunkPixels, pixels));
  });
  return out;
}

}  // namespace quorrel
