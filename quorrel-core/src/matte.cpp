#include "quorrel/core/matte.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "kernel_math.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace quorrel {
namespace {

using detail::round_to_byte;

constexpr uint8_t kNearAlpha = 96;
constexpr uint8_t kSurePerson = 200;
constexpr uint8_t kKeepPerson = 128;
constexpr uint32_t kProtectedSample = 129u * 65536u;
constexpr uint8_t kVetoBelow = 190;
constexpr uint8_t kVetoStill = 75;
constexpr uint8_t kStillMotion = 4;

const std::array<float, 256>& contrast_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int a = 0; a < 256; ++a) {
      const float x = std::clamp((static_cast<float>(a) / 255.0f - 0.25f) / 0.65f, 0.0f, 1.0f);
      t[a] = (3.0f - 2.0f * x) * (x * x) * 255.0f;
    }
    return t;
  }();
  return table;
}

// Bilinear taps from the full grid onto the half grid: a half-grid pixel spans 2k full
// pixels, so full index i maps to (i + ½) ÷ 2k − ½ half pixels, kept as 8-bit fractions.
struct Tap {
  uint32_t i0;
  uint32_t i1;
  uint32_t frac;
};

std::vector<Tap> half_grid_taps(uint32_t full_len, uint32_t k, uint32_t half_len) {
  std::vector<Tap> taps(full_len);
  for (uint32_t i = 0; i < full_len; ++i) {
    const int64_t q = (512 * int64_t{i} + 256) / (4 * int64_t{k}) - 128;
    const uint64_t p = q < 0 ? 0 : static_cast<uint64_t>(q);
    const uint32_t i0 = static_cast<uint32_t>(std::min<uint64_t>(half_len - 1, p / 256));
    taps[i] = Tap{i0, std::min(half_len - 1, i0 + 1), static_cast<uint32_t>(p % 256)};
  }
  return taps;
}

// One half-grid mask interpolated along x at every full column, for every half-grid row;
// the vertical step then needs just two of these rows per full row.
std::vector<uint32_t> interpolate_rows(const std::vector<uint8_t>& mask, uint32_t V, uint32_t W,
                                       const std::vector<Tap>& columns) {
  const std::size_t w = columns.size();
  std::vector<uint32_t> out(std::size_t{W} * w);
  pool::parallel_for(W, [&](std::size_t y) {
    const uint8_t* row = mask.data() + y * V;
    uint32_t* dst = out.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      const Tap& t = columns[x];
      dst[x] = (256 - t.frac) * row[t.i0] + t.frac * row[t.i1];
    }
  });
  return out;
}

std::vector<uint8_t> threshold_mask(const std::vector<uint8_t>& m, uint8_t at_least) {
  std::vector<uint8_t> out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) out[i] = m[i] >= at_least ? 255 : 0;
  return out;
}

void check_refine_contract(std::size_t alpha_len, uint32_t w, uint32_t h, std::size_t person_len, bool has_person,
                           std::size_t luma_len, uint32_t n, uint32_t c) {
  if (n < 2 || c < 2 || n % 2 != 0 || c % 2 != 0) {
    throw std::invalid_argument("Matte::refine: small size must be even and at least 2 × 2");
  }
  if (w == 0 || h == 0 || w % n != 0 || h % c != 0 || w / n != h / c) {
    throw std::invalid_argument("Matte::refine: full size is not a whole multiple of the small size");
  }
  if (alpha_len < uint64_t{w} * h) throw std::invalid_argument("Matte::refine: alpha shorter than w × h");
  const uint64_t small = uint64_t{n} * c;
  if (luma_len < small) throw std::invalid_argument("Matte::refine: luma shorter than n × c");
  if (has_person && person_len < small) throw std::invalid_argument("Matte::refine: person mask shorter than n × c");
}

inline float blend(float v, float q, uint8_t r) {
  const float d = v - q;
  const float D = std::fabs(d);
  if (D < 72.0f) {
    const float u = r < 5 ? 0.85f : (r >= 20 ? 0.0f : static_cast<float>(20 - r) * 0.85f * 0.0625f);
    const float g = D <= 24.0f ? 0.8f : (72.0f - D) * 0.8f / 48.0f;
    return q + d * (1.0f - std::max(u, g));
  }
  if (r <= 8) {
    const float u = r < 5 ? 0.85f : static_cast<float>(20 - r) * 0.85f * 0.0625f;
    return q + d * (1.0f - u);
  }
  return v;
}


}  // namespace

float matte_contrast(uint8_t alpha) { return contrast_table()[alpha]; }

float matte_temporal_blend(float v, float q, uint8_t r) { return blend(v, q, r); }

void Matte::reset() {
  still.clear();
  history.reset();
  prev_luma.reset();
}

void Matte::refine(std::span<uint8_t> alpha, uint32_t w, uint32_t h, std::optional<std::span<const uint8_t>> person,
                   std::span<const uint8_t> luma, uint32_t n, uint32_t c) {
  check_refine_contract(alpha.size(), w, h, person ? person->size() : 0, person.has_value(), luma.size(), n, c);
  const uint32_t k = w / n;
  const uint32_t V = n / 2;
  const uint32_t W = c / 2;
  const std::size_t half_count = std::size_t{V} * W;
  const std::size_t small_count = std::size_t{n} * c;
  const std::span<const uint8_t> alpha_read(alpha.data(), std::size_t{w} * h);

  // Person guidance on the half grid.
  std::optional<std::vector<uint8_t>> rescue;
  std::optional<std::vector<uint8_t>> keep;
  if (person) {
    const std::vector<uint8_t> P = pool_downscale(person->first(small_count), n, c, 2, true);
    const std::vector<uint8_t> A = pool_downscale(alpha_read, w, h, 2 * k, true);
    std::vector<uint8_t> subject(half_count);
    for (std::size_t i = 0; i < half_count; ++i) subject[i] = A[i] > kNearAlpha ? 255 : 0;
    const std::vector<uint8_t> near = morph_filter(subject, V, W, 6, true);
    std::vector<uint8_t> sure(half_count);
    for (std::size_t i = 0; i < half_count; ++i) sure[i] = (P[i] >= kSurePerson && near[i] != 0) ? 255 : 0;
    rescue = morph_filter(sure, V, W, 3, false);
    keep = box_blur(morph_filter(threshold_mask(P, kKeepPerson), V, W, 3, true), V, W, 2);
  }

  // Motion on the half grid.
  std::vector<uint8_t> L = pool_downscale(luma.first(small_count), n, c, 2, false);
  std::vector<uint8_t> m(half_count, 255);
  if (prev_luma && prev_luma->size() == L.size()) {
    for (std::size_t i = 0; i < half_count; ++i) {
      m[i] = static_cast<uint8_t>(std::abs(int{L[i]} - int{(*prev_luma)[i]}));
    }
  }
  prev_luma = std::move(L);
  const std::vector<uint8_t> motion = box_blur(morph_filter(m, V, W, 1, true), V, W, 1);

  // Stillness on the small grid, where each half-grid motion value covers 2 × 2 pixels.
  if (still.size() != small_count) still.assign(small_count, 0);
  for (std::size_t y = 0; y < c; ++y) {
    const uint8_t* mrow = motion.data() + (y / 2) * V;
    uint8_t* srow = still.data() + y * n;
    for (std::size_t x = 0; x < n; ++x) {
      srow[x] = mrow[x / 2] > kStillMotion ? 0 : static_cast<uint8_t>(std::min(srow[x] + 1, 255));
    }
  }

  std::optional<std::vector<float>> old = std::move(history);
  history.reset();
  const bool with_history = old && old->size() == std::size_t{w} * h;
  std::vector<float> next = with_history ? std::move(*old) : std::vector<float>(std::size_t{w} * h);

  const std::vector<Tap> columns = half_grid_taps(w, k, V);
  const std::vector<Tap> rows = half_grid_taps(h, k, W);
  std::vector<uint32_t> keep_rows, rescue_rows;
  if (keep) keep_rows = interpolate_rows(*keep, V, W, columns);
  if (rescue) rescue_rows = interpolate_rows(*rescue, V, W, columns);
  std::vector<uint32_t> small_column(w), half_column(w);
  for (uint32_t x = 0; x < w; ++x) {
    small_column[x] = x / k;
    half_column[x] = x / (2 * k);
  }
  const std::array<float, 256>& contrast = contrast_table();

  pool::parallel_for(h, [&](std::size_t y) {
    const Tap& ty = rows[y];
    const uint32_t fy = ty.frac;
    const uint32_t gy = 256 - fy;
    const uint32_t* k0 = keep ? keep_rows.data() + std::size_t{ty.i0} * w : nullptr;
    const uint32_t* k1 = keep ? keep_rows.data() + std::size_t{ty.i1} * w : nullptr;
    const uint32_t* r0 = rescue ? rescue_rows.data() + std::size_t{ty.i0} * w : nullptr;
    const uint32_t* r1 = rescue ? rescue_rows.data() + std::size_t{ty.i1} * w : nullptr;
    const uint8_t* still_row = still.data() + (y / k) * n;
    const uint8_t* motion_row = motion.data() + (y / (2 * k)) * V;
    uint8_t* a_row = alpha.data() + y * w;
    float* h_row = next.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      uint32_t a = a_row[x];
      bool is_protected = false;
      if (k0) {
        const uint32_t s = k0[x] * gy + k1[x] * fy;
        a = (s >> 16) * a / 255;
        is_protected = s >= kProtectedSample;
      }
      if (r0) a = std::max(a, (r0[x] * gy + r1[x] * fy) >> 16);
      if (!is_protected && a < kVetoBelow && still_row[small_column[x]] >= kVetoStill) a = 0;
      float v = contrast[a];
      if (with_history) v = blend(v, h_row[x], motion_row[half_column[x]]);
      h_row[x] = v;
      a_row[x] = round_to_byte(v);
    }
  });
  history = std::move(next);
}

}  // namespace quorrel
