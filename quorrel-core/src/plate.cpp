#include "quorrel/core/plate.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "kernel_math.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/worker_pool.hpp"
#include "scale_rows.hpp"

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
  const auto apply_row = [&](std::size_t y, uint8_t* line) {
    uint8_t* a_row = alpha.data() + y * w;
    const uint8_t* m_row = line ? line : match_mask.data() + y * w;
    if (line) match_rows->row(y, line);
    if (!person) {
      for (std::size_t x = 0; x < w; ++x) {
        const unsigned m = m_row[x];
        const unsigned a = a_row[x];
        if (m != 0 && (a < kStrongAlpha || strong)) a_row[x] = static_cast<uint8_t>(a * (255 - m) / 255);
      }
      return;
    }
    const uint8_t* o_row = person->data() + (y / k) * width;
    const uint8_t* d_row = differ_mask.data() + (y / e) * V;
    for (std::size_t x = 0; x < w; ++x) {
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
    std::vector<uint8_t> line(match_rows ? w : 0);
    for (std::size_t y = y_begin; y < y_end; ++y) apply_row(y, match_rows ? line.data() : nullptr);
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
