#include "quorrel/core/plate.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "kernel_math.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/worker_pool.hpp"
#include "scale_rows.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QUORREL_PLATE_AVX2 1
#define QUORREL_AVX2 __attribute__((target("avx2")))
#else
#define QUORREL_PLATE_AVX2 0
#endif

namespace quorrel {
namespace {

constexpr float kConfident = 0.6f;
constexpr float kUnlearned = 0.01f;
constexpr float kFollow = 0.04f;
constexpr float kWeightStep = 0.03f;
constexpr int kMatchZeroAt = 84;
constexpr int kDifferFrom = 85;
constexpr uint8_t kStrongAlpha = 200;
constexpr uint8_t kPersonAbsent = 64;
constexpr uint8_t kPersonPresent = 200;
constexpr uint8_t kPersonLow = 159;
constexpr uint8_t kPersonLowFrames = 44;
constexpr uint8_t kBackgroundAlpha = 5;
constexpr uint32_t kSceneMinConfident = 500;
constexpr uint32_t kSceneFrames = 2;

// The caller's full grid must be the same whole multiple of the small frame on both axes.
void require_whole_multiple(uint32_t w, uint32_t h, uint32_t n, uint32_t c, const char* who) {
  if (w == 0 || w % n != 0 || h != (w / n) * uint64_t{c}) {
    throw std::invalid_argument(std::string(who) + ": full size is not a whole multiple of the small frame");
  }
}

#if QUORREL_PLATE_AVX2
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

QUORREL_AVX2 inline __m256i load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// One row of apply(), sixteen pixels a step in 16-bit lanes, from the row's match values
// (m), person values (o, null: no person mask) and differ values (d), each spread to one a
// pixel. Both outcomes are computed and the one the plain loop takes is kept; a (255 - m)
// stays below 2^16 and x / 255 is exact as a high-half multiply. Answers how far it got.
QUORREL_AVX2 std::size_t apply_row_avx2(uint8_t* a_row, const uint8_t* m_row, const uint8_t* o_row,
                                        const uint8_t* d_row, bool strong, std::size_t w) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i c255 = _mm256_set1_epi16(255);
  const __m256i strong_alpha = _mm256_set1_epi16(kStrongAlpha);
  const __m256i absent = _mm256_set1_epi16(kPersonAbsent);
  const __m256i present = _mm256_set1_epi16(kPersonPresent);
  const __m256i magic = _mm256_set1_epi16(-32639);  // 32897
  const __m256i all = _mm256_set1_epi16(-1);
  std::size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m256i a = load16(a_row + x);
    const __m256i m = load16(m_row + x);
    const __m256i weak = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_mullo_epi16(a, _mm256_sub_epi16(c255, m)), magic), 7);
    const __m256i below_strong = _mm256_cmpgt_epi16(strong_alpha, a);
    const __m256i may_weaken = strong ? all : below_strong;
    __m256i weaken = _mm256_and_si256(_mm256_andnot_si256(_mm256_cmpeq_epi16(m, zero), all), may_weaken);
    __m256i result;
    if (o_row) {
      const __m256i o = load16(o_row + x);
      const __m256i d = load16(d_row + x);
      weaken = _mm256_and_si256(weaken, _mm256_cmpgt_epi16(absent, o));
      const __m256i raise = _mm256_andnot_si256(
          weaken, _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi16(o, present), below_strong),
                                   _mm256_cmpeq_epi16(d, c255)));
      result = _mm256_blendv_epi8(_mm256_blendv_epi8(a, o, raise), weak, weaken);
    } else {
      result = _mm256_blendv_epi8(a, weak, weaken);
    }
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(result, result), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a_row + x), _mm256_castsi256_si128(bytes));
  }
  _mm256_zeroupper();
  return x;
}
#endif

}  // namespace

CleanPlate::CleanPlate(uint32_t n, uint32_t c) {
  if (n < 2 || c < 2 || n % 2 != 0 || c % 2 != 0) {
    throw std::invalid_argument("CleanPlate: small size must be even and at least 2 × 2");
  }
  half_width = n / 2;
  half_height = c / 2;
  width = n;
  const std::size_t entries = std::size_t{half_width} * half_height;
  plate.assign(entries * 3, 0.0f);
  weight.assign(entries, 0.0f);
  current_colour.assign(entries * 3, 0.0f);
  diff_avg.assign(entries, -1.0f);
  person_low.assign(entries, 0);
  match_mask.assign(entries, 0);
  differ_mask.assign(entries, 0);
}

void CleanPlate::load_frame(std::span<const uint8_t> rgba) {
  const std::size_t V = half_width;
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (rgba.size() < row_bytes * 2 * half_height) {
    throw std::invalid_argument("CleanPlate::load_frame: frame smaller than the plate's size");
  }
  // Every entry depends only on its own 2 × 2 block, so one task per half-grid row runs the
  // averaging, the difference and the masks together.
  pool::parallel_for(half_height, [&](std::size_t y) {
    const uint8_t* top = rgba.data() + 2 * y * row_bytes;
    const uint8_t* bottom = top + row_bytes;
    for (std::size_t x = 0; x < V; ++x) {
      const std::size_t j = y * V + x;
      const uint8_t* t = top + 8 * x;
      const uint8_t* b = bottom + 8 * x;
      float* cur = current_colour.data() + 3 * j;
      const float* pl = plate.data() + 3 * j;
      for (int ch = 0; ch < 3; ++ch) {
        const unsigned sum = unsigned{t[ch]} + t[4 + ch] + b[ch] + b[4 + ch];
        cur[ch] = static_cast<float>(sum) * 0.25f;
      }
      const float hd = std::fabs(cur[0] - pl[0]) + std::fabs(cur[1] - pl[1]) + std::fabs(cur[2] - pl[2]);
      diff_avg[j] = diff_avg[j] < 0.0f ? hd : diff_avg[j] + (hd - diff_avg[j]) * 0.5f;
      if (weight[j] < kConfident) {
        match_mask[j] = 0;
        differ_mask[j] = 0;
        continue;
      }
      const int64_t d = detail::saturate_i32(diff_avg[j]);
      match_mask[j] = static_cast<uint8_t>(std::clamp<int64_t>((kMatchZeroAt - d) * 255 / 57, 0, 255));
      differ_mask[j] = d >= kDifferFrom ? 255 : 0;
    }
  });
}

void CleanPlate::apply(std::span<uint8_t> alpha, uint32_t w, std::optional<std::span<const uint8_t>> person,
                       bool strong) {
  const uint32_t V = half_width;
  const uint32_t H = half_height;
  if (w == 0 || w % width != 0) {
    throw std::invalid_argument("CleanPlate::apply: alpha width is not a whole multiple of the small frame");
  }
  const uint32_t k = w / width;
  const uint32_t e = w / V;
  const std::size_t rows = std::size_t{e} * H;
  if (alpha.size() < std::size_t{w} * rows) throw std::invalid_argument("CleanPlate::apply: alpha too short");
  if (person && person->size() < std::size_t{width} * 2 * H) {
    throw std::invalid_argument("CleanPlate::apply: person mask smaller than the small frame");
  }
  // The match mask at the full grid: the mask itself when the grids agree, else its
  // e-fold enlargement, made row by row as the rows are used (the horizontally enlarged
  // rows kept by the calling thread from frame to frame).
  thread_local std::vector<uint8_t> kept_mid;
  std::optional<detail::RowEnlarger> enlarged;
  if (e != 1) enlarged.emplace(match_mask, V, H, 1, e, kept_mid);

  // Column lookups once per call instead of two divisions per pixel.
  std::vector<uint32_t> small_column, half_column;
  if (person) {
    small_column.resize(w);
    half_column.resize(w);
    for (uint32_t x = 0; x < w; ++x) {
      small_column[x] = x / k;
      half_column[x] = x / e;
    }
  }

  const detail::RowEnlarger* match_rows = enlarged ? &*enlarged : nullptr;
  const auto apply_plain = [&](std::size_t y, const uint8_t* m_row, std::size_t begin) {
    uint8_t* a_row = alpha.data() + y * w;
    if (!person) {
      for (std::size_t x = begin; x < w; ++x) {
        const unsigned m = m_row[x];
        const unsigned a = a_row[x];
        if (m != 0 && (a < kStrongAlpha || strong)) a_row[x] = static_cast<uint8_t>(a * (255 - m) / 255);
      }
      return;
    }
    const uint8_t* o_row = person->data() + (y / k) * width;
    const uint8_t* d_row = differ_mask.data() + (y / e) * V;
    for (std::size_t x = begin; x < w; ++x) {
      const unsigned m = m_row[x];
      const unsigned a = a_row[x];
      const uint8_t o = o_row[small_column[x]];
      if (m != 0 && o < kPersonAbsent && (a < kStrongAlpha || strong)) {
        a_row[x] = static_cast<uint8_t>(a * (255 - m) / 255);
      } else if (o > kPersonPresent && a < kStrongAlpha && d_row[half_column[x]] == 255) {
        a_row[x] = o;
      }
    }
  };
  pool::parallel_for_ranges(rows, [&](std::size_t y_begin, std::size_t y_end) {
    // Row buffers kept by each thread from frame to frame.
    thread_local std::vector<uint8_t> line, o_line, d_line;
    line.resize(w);
#if QUORREL_PLATE_AVX2
    const bool wide = have_avx2();
    // The person and differ values spread to one a pixel, remade when their row changes.
    o_line.resize(w);
    d_line.resize(w);
    std::size_t o_of = SIZE_MAX, d_of = SIZE_MAX;
#endif
    for (std::size_t y = y_begin; y < y_end; ++y) {
      const uint8_t* m_row = match_mask.data() + y * w;
      if (match_rows) {
        match_rows->row(y, line.data());
        m_row = line.data();
      }
      std::size_t x = 0;
#if QUORREL_PLATE_AVX2
      if (wide) {
        if (person && y / k != o_of) {
          o_of = y / k;
          const uint8_t* o_row = person->data() + o_of * width;
          for (std::size_t i = 0; i < w; ++i) o_line[i] = o_row[small_column[i]];
        }
        if (person && y / e != d_of) {
          d_of = y / e;
          const uint8_t* d_row = differ_mask.data() + d_of * V;
          for (std::size_t i = 0; i < w; ++i) d_line[i] = d_row[half_column[i]];
        }
        x = apply_row_avx2(alpha.data() + y * w, m_row, person ? o_line.data() : nullptr,
                           person ? d_line.data() : nullptr, strong, w);
      }
#endif
      apply_plain(y, m_row, x);
    }
  });
}

void CleanPlate::learn(std::span<const uint8_t> alpha, uint32_t w, uint32_t h,
                       std::optional<std::span<const uint8_t>> person) {
  const uint32_t V = half_width;
  const uint32_t H = half_height;
  const uint32_t c = 2 * H;
  require_whole_multiple(w, h, width, c, "CleanPlate::learn");
  if (alpha.size() < std::size_t{w} * h) throw std::invalid_argument("CleanPlate::learn: alpha too short");
  if (person && person->size() < std::size_t{width} * c) {
    throw std::invalid_argument("CleanPlate::learn: person mask smaller than the small frame");
  }
  const std::vector<uint8_t> A = pool_downscale(alpha, w, h, w / V, false);
  std::vector<uint8_t> P;
  if (person) P = pool_downscale(*person, width, c, 2, true);

  const std::size_t entries = std::size_t{V} * H;
  uint32_t confident = 0;
  uint32_t changed = 0;
  for (std::size_t j = 0; j < entries; ++j) {
    bool background = A[j] <= kBackgroundAlpha;
    if (person) {
      person_low[j] = P[j] > kPersonLow ? 0 : static_cast<uint8_t>(std::min(person_low[j] + 1, 255));
      background = background || person_low[j] > kPersonLowFrames;
    } else {
      person_low[j] = 0;
    }
    if (!background) continue;
    if (weight[j] >= kConfident) {
      ++confident;
      if (differ_mask[j] == 255) ++changed;
    }
    float* pl = plate.data() + 3 * j;
    const float* cur = current_colour.data() + 3 * j;
    if (weight[j] < kUnlearned) {
      pl[0] = cur[0];
      pl[1] = cur[1];
      pl[2] = cur[2];
    } else {
      for (int ch = 0; ch < 3; ++ch) pl[ch] = pl[ch] + (cur[ch] - pl[ch]) * kFollow;
    }
    weight[j] = std::min(weight[j] + kWeightStep, 1.0f);
  }

  if (confident > kSceneMinConfident && 2 * uint64_t{changed} > confident) {
    ++reset_streak;
    if (reset_streak > kSceneFrames) {
      std::fill(weight.begin(), weight.end(), 0.0f);
      std::fill(diff_avg.begin(), diff_avg.end(), -1.0f);
      reset_streak = 0;
    }
  } else {
    reset_streak = 0;
  }
}

}  // namespace quorrel
