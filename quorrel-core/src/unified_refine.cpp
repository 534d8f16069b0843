#include "quorrel/core/unified_refine.hpp"

#include <algorithm>
#include <cmath>

#include "byte_cast.hpp"
#include "quorrel/core/mask_tools.hpp"
#include "quorrel/core/worker_pool.hpp"

namespace quorrel {

namespace {

constexpr float kStrongMotionThreshold = 0.4f;
constexpr float kKeptThreshold = 0.5f;
constexpr float kNewThreshold = 0.7f;
constexpr float kConfident = 0.5f;

std::size_t area(uint32_t width, uint32_t height) { return std::size_t{width} * height; }

// A copy of `mask` as exactly `n` bytes of 0/1, missing bytes as 0.
std::vector<uint8_t> as_binary(std::span<const uint8_t> mask, std::size_t n) {
  std::vector<uint8_t> out(n, 0);
  const std::size_t m = std::min(n, mask.size());
  for (std::size_t i = 0; i < m; ++i) out[i] = mask[i] != 0 ? 1 : 0;
  return out;
}

// Flood fill of the 4-connected region of `seed` whose pixels satisfy `inside`; `claim`
// marks a pixel as taken (it is called once per pixel, the seed first) and `visit` sees
// every pixel of the region once.
template <class Inside, class Claim, class Visit>
void flood_fill(std::size_t seed, uint32_t width, uint32_t height, std::vector<uint32_t>& stack, Inside inside,
                Claim claim, Visit visit) {
  const std::size_t w = width;
  const std::size_t n = area(width, height);
  claim(seed);
  stack.clear();
  stack.push_back(static_cast<uint32_t>(seed));
  while (!stack.empty()) {
    const std::size_t p = stack.back();
    stack.pop_back();
    visit(p);
    const std::size_t x = p % w;
    auto try_push = [&](std::size_t q) {
      if (inside(q)) {
        claim(q);
        stack.push_back(static_cast<uint32_t>(q));
      }
    };
    if (x > 0) try_push(p - 1);
    if (x + 1 < w) try_push(p + 1);
    if (p >= w) try_push(p - w);
    if (p + w < n) try_push(p + w);
  }
}

// Binary mask of the box_sum (radius 2) majority: 255 where at least 13 of the 25
// pixels are set.
std::vector<uint8_t> smooth_binary(const std::vector<uint8_t>& binary, uint32_t width, uint32_t height) {
  const std::size_t n = binary.size();
  std::vector<uint32_t> map(binary.begin(), binary.end());
  std::vector<uint32_t> s = box_sum(map, width, height, 2);
  for (std::size_t i = 0; i < n; ++i) map[i] = s[i] >= 13 ? 255 : 0;
  s = box_sum(map, width, height, 1);
  for (std::size_t i = 0; i < n; ++i) map[i] = s[i] / 9;
  s = box_sum(map, width, height, 1);
  std::vector<uint8_t> alpha(n);
  for (std::size_t i = 0; i < n; ++i) alpha[i] = static_cast<uint8_t>(std::min<uint32_t>(s[i] / 9, 255));
  return alpha;
}

// Fills the background regions that touch neither the left, the top nor the right edge
// and hold at most n/50 pixels. The bottom edge does not count: a body cut off by the
// bottom of the picture encloses the gaps between arms and torso only from above.
void fill_holes(std::vector<uint8_t>& mask, uint32_t width, uint32_t height) {
  const std::size_t n = mask.size();
  const std::size_t w = width;
  const std::size_t limit = n / 2 / 25;
  std::vector<uint8_t> visited(n, 0);
  std::vector<uint32_t> stack;
  std::vector<uint32_t> region;
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i] != 0 || visited[i] != 0) continue;
    region.clear();
    bool touches_edge = false;
    flood_fill(
        i, width, height, stack, [&](std::size_t q) { return mask[q] == 0 && visited[q] == 0; },
        [&](std::size_t q) { visited[q] = 1; },
        [&](std::size_t q) {
          const std::size_t x = q % w;
          if (x == 0 || x + 1 == w || q < w) touches_edge = true;
          region.push_back(static_cast<uint32_t>(q));
        });
    if (!touches_edge && region.size() <= limit) {
      for (uint32_t q : region) mask[q] = 1;
    }
  }
}

}  // namespace

Components connected_components(std::span<const uint8_t> mask, uint32_t width, uint32_t height) {
  const std::size_t n = area(width, height);
  const std::size_t m = std::min(n, mask.size());
  auto set = [&](std::size_t q) { return q < m && mask[q] != 0; };
  Components c;
  c.labels.assign(n, 0);
  c.sizes.assign(1, 0);
  std::vector<uint32_t> stack;
  for (std::size_t i = 0; i < m; ++i) {
    if (mask[i] == 0 || c.labels[i] != 0) continue;
    const auto label = static_cast<uint32_t>(c.sizes.size());
    uint64_t size = 0;
    flood_fill(
        i, width, height, stack, [&](std::size_t q) { return set(q) && c.labels[q] == 0; },
        [&](std::size_t q) { c.labels[q] = label; }, [&](std::size_t) { ++size; });
    c.sizes.push_back(size);
  }
  return c;
}

std::vector<uint32_t> box_sum(std::span<const uint32_t> map, uint32_t width, uint32_t height, uint32_t radius) {
  const std::size_t w = width;
  const std::size_t h = height;
  const std::size_t n = w * h;
  std::vector<uint32_t> out(n);
  if (n == 0) return out;
  const int64_t r = radius;
  auto at = [&](std::size_t i) -> uint32_t { return i < map.size() ? map[i] : 0u; };
  auto clamp_index = [](int64_t i, std::size_t size) -> std::size_t {
    return static_cast<std::size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(size) - 1));
  };

  std::vector<uint32_t> rows(n);
  pool::parallel_for_ranges(h, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::size_t base = y * w;
      uint32_t sum = 0;
      for (int64_t dx = -r; dx <= r; ++dx) sum += at(base + clamp_index(dx, w));
      rows[base] = sum;
      for (std::size_t x = 1; x < w; ++x) {
        const int64_t xi = static_cast<int64_t>(x);
        sum += at(base + clamp_index(xi + r, w));
        sum -= at(base + clamp_index(xi - 1 - r, w));
        rows[base + x] = sum;
      }
    }
  });

  // Columns in strips, each strip walking down the rows with one running sum per column.
  pool::parallel_for_ranges(w, [&](std::size_t x0, std::size_t x1) {
    std::vector<uint32_t> sums(x1 - x0, 0);
    for (int64_t dy = -r; dy <= r; ++dy) {
      const uint32_t* row = rows.data() + clamp_index(dy, h) * w;
      for (std::size_t x = x0; x < x1; ++x) sums[x - x0] += row[x];
    }
    for (std::size_t x = x0; x < x1; ++x) out[x] = sums[x - x0];
    for (std::size_t y = 1; y < h; ++y) {
      const int64_t yi = static_cast<int64_t>(y);
      const uint32_t* enter = rows.data() + clamp_index(yi + r, h) * w;
      const uint32_t* leave = rows.data() + clamp_index(yi - 1 - r, h) * w;
      uint32_t* dst = out.data() + y * w;
      for (std::size_t x = x0; x < x1; ++x) {
        uint32_t& s = sums[x - x0];
        s = s + enter[x] - leave[x];
        dst[x] = s;
      }
    }
  });
  return out;
}

std::vector<uint8_t> dilate_mask(std::span<const uint8_t> mask, uint32_t width, uint32_t height, uint32_t radius) {
  const std::size_t n = area(width, height);
  if (n == 0) return {};
  return morph_filter(as_binary(mask, n), width, height, radius, true);
}

std::vector<uint8_t> open_mask(std::span<const uint8_t> mask, uint32_t width, uint32_t height, uint32_t radius) {
  const std::size_t n = area(width, height);
  if (n == 0) return {};
  // A minimum clipped at the borders is the erosion whose outside counts as set.
  const std::vector<uint8_t> eroded = morph_filter(as_binary(mask, n), width, height, radius, false);
  return morph_filter(eroded, width, height, radius, true);
}

RefinedMask refine_mask(std::span<const float> probs, std::span<const uint8_t> prev_binary,
                        const std::optional<MotionStats>& motion, uint32_t width, uint32_t height, bool other_people,
                        std::optional<std::span<const float>> person) {
  const std::size_t n = area(width, height);

  // Pixels that were subject last frame need less evidence to stay; strong motion lowers
  // the bar further so a fast arm is not lost. NaN compares false and stays background.
  std::vector<uint8_t> bin(n, 0);
  const std::size_t probs_n = std::min(n, probs.size());
  for (std::size_t i = 0; i < probs_n; ++i) {
    float t = kNewThreshold;
    if (motion && i < motion->sums.size() && motion->sums[i] >= motion->high) {
      t = kStrongMotionThreshold;
    } else if (i < prev_binary.size() && prev_binary[i] == 1) {
      t = kKeptThreshold;
    }
    bin[i] = probs[i] > t ? 1 : 0;
  }

  const Components comps = connected_components(bin, width, height);
  const uint64_t largest = comps.sizes.empty() ? 0 : *std::max_element(comps.sizes.begin(), comps.sizes.end());
  const uint64_t factor = other_people ? 20 : 4;
  std::vector<uint8_t> kept(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t label = comps.labels[i];
    kept[i] = (label != 0 && factor * comps.sizes[label] >= largest) ? 1 : 0;
  }

  std::vector<uint8_t> opened = open_mask(kept, width, height, 2);
  if (person) {
    const std::vector<uint8_t> o6 = open_mask(opened, width, height, 6);
    const std::size_t m = std::min({opened.size(), o6.size(), person->size()});
    for (std::size_t i = 0; i < m; ++i) {
      if (opened[i] == 1 && !(o6[i] == 1 || (*person)[i] > kConfident)) opened[i] = 0;
    }
  }
  opened.resize(n, 0);
  fill_holes(opened, width, height);

  RefinedMask result;
  result.alpha = smooth_binary(opened, width, height);
  result.binary = std::move(opened);
  return result;
}

std::vector<uint8_t> unified_postprocess(std::vector<uint8_t>& prev_binary, uint32_t width, uint32_t height,
                                         std::span<const float> logits, bool with_objects, std::size_t n,
                                         bool other_people, const std::optional<MotionStats>& motion,
                                         std::optional<std::span<const uint8_t>> objects) {
  auto plane = [&](std::size_t offset) {
    std::vector<float> p(n, 0.0f);
    const std::size_t available = logits.size() > offset ? std::min(n, logits.size() - offset) : 0;
    for (std::size_t i = 0; i < available; ++i) p[i] = logistic(logits[offset + i]);
    return p;
  };
  const std::vector<float> person = plane(0);

  RefinedMask result;
  if (!with_objects) {
    result = refine_mask(person, prev_binary, motion, width, height, other_people);
  } else {
    std::vector<float> both = plane(n);
    if (objects) {
      const std::size_t m = std::min(objects->size(), n);
      for (std::size_t i = 0; i < m; ++i) {
        // A fast-moving object gets less say than the network where the picture smears.
        float f = 1.0f;
        if (motion && i < motion->sums.size() && motion->sums[i] >= motion->high) f = 0.75f;
        const float obj = static_cast<float>((*objects)[i]) / 255.0f * f;
        both[i] = std::fmax(both[i], obj);  // a NaN from the network never wins
      }
    }
    std::vector<uint8_t> core(n);
    for (std::size_t i = 0; i < n; ++i) core[i] = person[i] > kConfident ? 1 : 0;
    // Objects count only near the confidently detected person.
    const std::vector<uint8_t> near = dilate_mask(core, width, height, width / 10);
    std::vector<float> combined(n);
    for (std::size_t i = 0; i < n; ++i) {
      combined[i] = (i < near.size() && near[i] != 0) ? both[i] : std::fmin(both[i], person[i]);
    }
    result = refine_mask(combined, prev_binary, motion, width, height, other_people, std::span<const float>(person));
  }
  prev_binary = std::move(result.binary);
  return std::move(result.alpha);
}

std::vector<uint8_t> temporal_blend(std::span<const uint8_t> cur, std::span<const uint8_t> prev,
                                    const std::optional<MotionStats>& motion, uint32_t width, uint32_t height) {
  const std::size_t n = cur.size();
  if (n != prev.size() || !motion || motion->sums.size() != n || n != area(width, height)) {
    return std::vector<uint8_t>(cur.begin(), cur.end());
  }
  std::vector<uint32_t> diff(n);
  for (std::size_t i = 0; i < n; ++i) diff[i] = cur[i] > prev[i] ? cur[i] - prev[i] : prev[i] - cur[i];
  const std::vector<uint32_t> dd = box_sum(diff, width, height, 3);
  const uint32_t low = motion->low;
  const uint32_t high = motion->high;
  std::vector<uint8_t> out(n);
  pool::parallel_for_ranges(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t e = motion->sums[i];
      const uint32_t d = dd[i];
      uint32_t g = 64;
      if (e >= high) {
        g = 256;
      } else if (e > low) {
        g = 64 + (e - low) * 192 / (high - low);
      }
      uint32_t c = 64;
      if (d >= 4900) {
        c = 256;
      } else if (d > 1960) {
        c = 64 + (d - 1960) * 192 / 2940;
      }
      const int64_t w = std::max(g, c);
      const int64_t delta = int64_t{cur[i]} - int64_t{prev[i]};
      const int64_t m = delta * w;
      int64_t v;
      if (m >= -255 && m <= 255) {
        v = int64_t{prev[i]} + (delta > 0) - (delta < 0);
      } else {
        v = int64_t{prev[i]} + m / 256;
      }
      out[i] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
    }
  });
  return out;
}

std::optional<MotionStats> motion_stats(std::span<const uint8_t> gray, std::span<const uint8_t> prev, uint32_t width,
                                        uint32_t height) {
  if (gray.size() != prev.size() || gray.empty()) return std::nullopt;
  const std::size_t n = gray.size();
  std::vector<uint32_t> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = gray[i] > prev[i] ? gray[i] - prev[i] : prev[i] - gray[i];
  MotionStats stats;
  stats.sums = box_sum(d, width, height, 3);
  std::vector<uint32_t> samples;
  samples.reserve(stats.sums.size() / 16 + 1);
  for (std::size_t i = 0; i < stats.sums.size(); i += 16) samples.push_back(stats.sums[i]);
  uint32_t p = 0;
  if (!samples.empty()) {
    // The lower quartile of the motion sums: the camera's noise level.
    const auto q = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 4);
    std::nth_element(samples.begin(), q, samples.end());
    p = *q;
  }
  stats.low = 3 * p / 2 + 98;
  stats.high = 3 * p + 490;
  return stats;
}

bool coverage_too_high(std::span<const uint8_t> alpha) {
  const auto count = static_cast<uint64_t>(std::count_if(alpha.begin(), alpha.end(), [](uint8_t v) { return v > 128; }));
  return count * 100 >= uint64_t{alpha.size()} * 85;
}

std::vector<uint8_t> tensor_to_gray(std::span<const float> r, std::span<const float> g, std::span<const float> b) {
  const std::size_t n = std::min({r.size(), g.size(), b.size()});
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float rv = r[i] * 0.229f + 0.485f;
    const float gv = g[i] * 0.224f + 0.456f;
    const float bv = b[i] * 0.225f + 0.406f;
    out[i] = saturate_byte(((gv * 0.587f + rv * 0.299f) + bv * 0.114f) * 255.0f);
  }
  return out;
}

}  // namespace quorrel
