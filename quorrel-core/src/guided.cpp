#include "quorrel/core/guided.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "quorrel/core/worker_pool.hpp"

namespace quorrel {
namespace {

constexpr int kRadius = 4;
constexpr float kWindow = 9.0f;
constexpr float kEpsilon = 0.004f;
constexpr std::size_t kColumnBand = 64;

void require_size(std::size_t bytes, uint32_t w, uint32_t h, const char* what) {
  if (w == 0 || h == 0) throw std::invalid_argument(std::string("guided_filter: ") + what + " has a zero size");
  if (bytes != uint64_t{w} * h) {
    throw std::invalid_argument(std::string("guided_filter: ") + what + " does not hold width × height bytes");
  }
}

inline std::size_t clamp_index(std::ptrdiff_t i, std::size_t len) {
  if (i < 0) return 0;
  if (static_cast<std::size_t>(i) >= len) return len - 1;
  return static_cast<std::size_t>(i);
}

// Linear interpolation of one low-resolution row at the output columns.
void interpolate_row(const float* row, std::span<const SamplePosition> columns, float* out) {
  for (std::size_t x = 0; x < columns.size(); ++x) {
    const SamplePosition& p = columns[x];
    out[x] = (1.0f - p.weight) * row[p.i0] + p.weight * row[p.i1];
  }
}

}  // namespace

std::vector<float> box_mean(std::span<const float> x, uint32_t width, uint32_t height) {
  const std::size_t w = width;
  const std::size_t h = height;
  if (w == 0 || h == 0 || x.size() < w * h) throw std::invalid_argument("box_mean: plane smaller than its size");

  std::vector<float> rows(w * h);
  pool::parallel_for(h, [&](std::size_t y) {
    const float* in = x.data() + y * w;
    float* out = rows.data() + y * w;
    float s = 0.0f;
    for (int j = -kRadius; j <= kRadius; ++j) s += in[clamp_index(j, w)];
    for (std::size_t i = 0; i < w; ++i) {
      out[i] = s / kWindow;
      const std::ptrdiff_t ii = static_cast<std::ptrdiff_t>(i);
      s += in[clamp_index(ii + kRadius + 1, w)] - in[clamp_index(ii - kRadius, w)];
    }
  });

  std::vector<float> out(w * h);
  const std::size_t bands = (w + kColumnBand - 1) / kColumnBand;
  pool::parallel_for(bands, [&](std::size_t band) {
    const std::size_t c0 = band * kColumnBand;
    const std::size_t cn = std::min(w, c0 + kColumnBand) - c0;
    float sums[kColumnBand] = {};
    for (int j = -kRadius; j <= kRadius; ++j) {
      const float* r = rows.data() + clamp_index(j, h) * w + c0;
      for (std::size_t i = 0; i < cn; ++i) sums[i] += r[i];
    }
    for (std::size_t y = 0; y < h; ++y) {
      float* o = out.data() + y * w + c0;
      for (std::size_t i = 0; i < cn; ++i) o[i] = sums[i] / kWindow;
      const std::ptrdiff_t yy = static_cast<std::ptrdiff_t>(y);
      const float* add = rows.data() + clamp_index(yy + kRadius + 1, h) * w + c0;
      const float* sub = rows.data() + clamp_index(yy - kRadius, h) * w + c0;
      for (std::size_t i = 0; i < cn; ++i) {
        sums[i] += add[i];
        sums[i] -= sub[i];
      }
    }
  });
  return out;
}

GuidedCoefficients guided_coefficients(std::span<const uint8_t> mask, std::span<const uint8_t> guide, uint32_t n,
                                       uint32_t c) {
  require_size(mask.size(), n, c, "mask");
  require_size(guide.size(), n, c, "guide");
  const std::size_t count = std::size_t{n} * c;
  std::vector<float> I(count), p(count), II(count), Ip(count);
  pool::parallel_for(c, [&](std::size_t y) {
    for (std::size_t k = y * n; k < (y + 1) * n; ++k) {
      I[k] = static_cast<float>(guide[k]) / 255.0f;
      p[k] = static_cast<float>(mask[k]) / 255.0f;
      II[k] = I[k] * I[k];
      Ip[k] = I[k] * p[k];
    }
  });
  const std::vector<float> mean_I = box_mean(I, n, c);
  const std::vector<float> mean_p = box_mean(p, n, c);
  const std::vector<float> corr_I = box_mean(II, n, c);
  const std::vector<float> corr_Ip = box_mean(Ip, n, c);

  GuidedCoefficients out{std::move(I), std::move(p)};  // reuse the buffers
  pool::parallel_for(c, [&](std::size_t y) {
    for (std::size_t k = y * n; k < (y + 1) * n; ++k) {
      const float a = (corr_Ip[k] - mean_I[k] * mean_p[k]) / (corr_I[k] - mean_I[k] * mean_I[k] + kEpsilon);
      out.a[k] = a;
      out.b[k] = mean_p[k] - a * mean_I[k];
    }
  });
  return out;
}

SamplePosition sample_position(uint32_t index, uint32_t out_len, uint32_t in_len) {
  const float s =
      ((static_cast<float>(index) + 0.5f) * static_cast<float>(in_len)) / static_cast<float>(out_len) - 0.5f;
  const float fl = std::floor(s);
  // s lies within [−0.5, in_len), so the floor fits the index type once raised to 0.
  const uint32_t f = fl > 0.0f ? static_cast<uint32_t>(std::min(fl, static_cast<float>(in_len))) : 0u;
  SamplePosition p;
  p.i0 = std::min(f, in_len - 1);
  p.i1 = std::min(f + 1, in_len - 1);
  p.weight = std::clamp(s - static_cast<float>(f), 0.0f, 1.0f);
  return p;
}

std::vector<SamplePosition> sample_positions(uint32_t out_len, uint32_t in_len) {
  if (out_len == 0 || in_len == 0) throw std::invalid_argument("sample_positions: zero length");
  std::vector<SamplePosition> out(out_len);
  for (uint32_t x = 0; x < out_len; ++x) out[x] = sample_position(x, out_len, in_len);
  return out;
}

void guided_upsample_row(std::span<const float> a_top, std::span<const float> a_bottom,
                         std::span<const float> b_top, std::span<const float> b_bottom, float wy,
                         std::span<const uint8_t> full_row, std::span<uint8_t> out) {
  const std::size_t w = out.size();
  const float wt = 1.0f - wy;
  for (std::size_t x = 0; x < w; ++x) {
    const float A = wt * a_top[x] + wy * a_bottom[x];
    const float B = wt * b_top[x] + wy * b_bottom[x];
    const float q = B + A * (static_cast<float>(full_row[x]) / 255.0f);
    // Written so that NaN lands on 0 and the final cast is always in range.
    const float t = q > 0.0f ? (q < 1.0f ? q : 1.0f) : 0.0f;
    out[x] = static_cast<uint8_t>(t * 255.0f + 0.5f);
  }
}

std::vector<uint8_t> guided_filter(std::span<const uint8_t> mask, std::span<const uint8_t> guide, uint32_t n,
                                   uint32_t c, std::span<const uint8_t> full_guide, uint32_t W, uint32_t H) {
  require_size(mask.size(), n, c, "mask");
  require_size(guide.size(), n, c, "guide");
  require_size(full_guide.size(), W, H, "full guide");

  GuidedCoefficients coeff = guided_coefficients(mask, guide, n, c);
  const std::vector<float> mean_a = box_mean(coeff.a, n, c);
  const std::vector<float> mean_b = box_mean(coeff.b, n, c);

  const std::vector<SamplePosition> columns = sample_positions(W, n);
  // Every low-resolution row interpolated along x once; output rows then only blend two.
  const std::size_t wide = W;
  std::vector<float> row_a(std::size_t{c} * wide), row_b(std::size_t{c} * wide);
  pool::parallel_for(c, [&](std::size_t y) {
    interpolate_row(mean_a.data() + y * n, columns, row_a.data() + y * wide);
    interpolate_row(mean_b.data() + y * n, columns, row_b.data() + y * wide);
  });

  std::vector<uint8_t> out(wide * H);
  pool::parallel_for(H, [&](std::size_t Y) {
    const SamplePosition r = sample_position(static_cast<uint32_t>(Y), H, c);
    guided_upsample_row({row_a.data() + r.i0 * wide, wide}, {row_a.data() + r.i1 * wide, wide},
                        {row_b.data() + r.i0 * wide, wide}, {row_b.data() + r.i1 * wide, wide}, r.weight,
                        full_guide.subspan(Y * wide, wide), {out.data() + Y * wide, wide});
  });
  return out;
}

}  // namespace quorrel
