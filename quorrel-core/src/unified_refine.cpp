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

// A seed waiting on a flood fill's stack.
struct Seed {
  uint32_t x;
  uint32_t y;
};

// Flood fill of the 4-connected region of the pixel (x, y) over the pixels that satisfy
// `inside`, one horizontal run at a time: each run is claimed as a whole (`claim(row
// index, x0, x1)`, inclusive, after which `inside` is false there) and the runs of the
// rows above and below that touch it go on an explicit stack, so that a region as large
// as the picture needs no deep recursion.
template <class Inside, class Claim>
void flood_fill(uint32_t x, uint32_t y, uint32_t width, uint32_t height, std::vector<Seed>& stack, Inside inside,
                Claim claim) {
  const std::size_t w = width;
  stack.clear();
  stack.push_back({x, y});
  while (!stack.empty()) {
    const Seed s = stack.back();
    stack.pop_back();
    const std::size_t row = std::size_t{s.y} * w;
    if (!inside(row + s.x)) continue;
    uint32_t x0 = s.x;
    uint32_t x1 = s.x;
    while (x0 > 0 && inside(row + x0 - 1)) --x0;
    while (x1 + 1 < width && inside(row + x1 + 1)) ++x1;
    claim(s.y, x0, x1);
    auto seed_row = [&](uint32_t ny) {
      const std::size_t nrow = std::size_t{ny} * w;
      bool in_run = false;
      for (uint32_t i = x0; i <= x1; ++i) {
        const bool in = inside(nrow + i);
        if (in && !in_run) stack.push_back({i, ny});
        in_run = in;
      }
    };
    if (s.y > 0) seed_row(s.y - 1);
    if (s.y + 1 < height) seed_row(s.y + 1);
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
  std::vector<uint8_t> visited_store(n, 0);
  uint8_t* visited = visited_store.data();
  uint8_t* px = mask.data();
  std::vector<Seed> stack;
  struct Run {
    uint32_t y, x0, x1;
  };
  std::vector<Run> region;
  for (std::size_t i = 0; i < n; ++i) {
    if (px[i] != 0 || visited[i] != 0) continue;
    region.clear();
    std::size_t size = 0;
    bool touches_edge = false;
    flood_fill(
        static_cast<uint32_t>(i % w), static_cast<uint32_t>(i / w), width, height, stack,
        [=](std::size_t q) { return px[q] == 0 && visited[q] == 0; },
        [&](uint32_t y, uint32_t x0, uint32_t x1) {
          std::fill(visited + y * w + x0, visited + y * w + x1 + 1, 1);
          if (x0 == 0 || x1 + 1 == width || y == 0) touches_edge = true;
          size += x1 - x0 + 1;
          region.push_back({y, x0, x1});
        });
    if (!touches_edge && size <= limit) {
      for (const Run& r : region) std::fill(px + r.y * w + r.x0, px + r.y * w + r.x1 + 1, 1);
    }
  }
}

}  // namespace

Components connected_components(std::span<const uint8_t> mask, uint32_t width, uint32_t height) {
  const std::size_t n = area(width, height);
  const std::size_t w = width;
  // A short mask is padded with unset pixels so that the fill needs no bounds test.
  std::vector<uint8_t> padded;
  const uint8_t* set = mask.data();
  if (mask.size() < n) {
    padded.assign(n, 0);
    std::copy(mask.begin(), mask.end(), padded.begin());
    set = padded.data();
  }
  Components c;
  c.labels.assign(n, 0);
  c.sizes.assign(1, 0);
  uint32_t* labels = c.labels.data();
  std::vector<Seed> stack;
  for (std::size_t i = 0; i < n; ++i) {
    if (set[i] == 0 || labels[i] != 0) continue;
    const auto label = static_cast<uint32_t>(c.sizes.size());
    uint64_t size = 0;
    flood_fill(
        static_cast<uint32_t>(i % w), static_cast<uint32_t>(i / w), width, height, stack,
        [=](std::size_t q) { return set[q] != 0 && labels[q] == 0; },
        [&](uint32_t y, uint32_t x0, uint32_t x1) {
          std::fill(labels + y * w + x0, labels + y * w + x1 + 1, label);
          size += x1 - x0 + 1;
        });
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
  const std::size_t r = radius;

  // Running sums along each row; the window's reach past either end repeats the end value.
  // Values beyond the map's length count as 0 (a short map simply has zero rows at the end).
  std::vector<uint32_t> rows(n, 0);
  const std::size_t full_rows = std::min(h, map.size() / w);
  const std::size_t tail = map.size() > full_rows * w ? map.size() - full_rows * w : 0;
  pool::parallel_for_ranges(full_rows + (tail > 0 && full_rows < h ? 1 : 0), n, [&](std::size_t y0, std::size_t y1) {
    std::vector<uint32_t> padded;
    for (std::size_t y = y0; y < y1; ++y) {
      const uint32_t* row = map.data() + y * w;
      if (y == full_rows) {  // the partial last row of a short map
        padded.assign(w, 0);
        std::copy_n(row, std::min(tail, w), padded.begin());
        row = padded.data();
      }
      uint32_t* dst = rows.data() + y * w;
      const std::size_t inner = std::min(r, w - 1);
      uint32_t sum = static_cast<uint32_t>(r + 1) * row[0];
      for (std::size_t i = 1; i <= inner; ++i) sum += row[i];
      sum += static_cast<uint32_t>(r - inner) * row[w - 1];
      for (std::size_t x = 0; x < w; ++x) {
        dst[x] = sum;
        sum += row[std::min(x + r + 1, w - 1)];
        sum -= row[x >= r ? x - r : 0];
      }
    }
  });

  // Then down the columns, in bands so that each task walks memory row by row.
  constexpr std::size_t kBand = 64;
  pool::parallel_for_ranges((w + kBand - 1) / kBand, n, [&](std::size_t b0, std::size_t b1) {
    const std::size_t c0 = b0 * kBand;
    const std::size_t c1 = std::min(w, b1 * kBand);
    const std::size_t band = c1 - c0;
    std::vector<uint32_t> sums(band);
    const std::size_t inner = std::min(r, h - 1);
    for (std::size_t c = 0; c < band; ++c) sums[c] = static_cast<uint32_t>(r + 1) * rows[c0 + c];
    for (std::size_t i = 1; i <= inner; ++i) {
      for (std::size_t c = 0; c < band; ++c) sums[c] += rows[i * w + c0 + c];
    }
    const auto extra = static_cast<uint32_t>(r - inner);
    for (std::size_t c = 0; c < band; ++c) sums[c] += extra * rows[(h - 1) * w + c0 + c];
    for (std::size_t y = 0; y < h; ++y) {
      uint32_t* dst = out.data() + y * w + c0;
      const uint32_t* enter = rows.data() + std::min(y + r + 1, h - 1) * w + c0;
      const uint32_t* leave = rows.data() + (y >= r ? y - r : 0) * w + c0;
      for (std::size_t c = 0; c < band; ++c) {
        dst[c] = sums[c];
        sums[c] = sums[c] + enter[c] - leave[c];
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
    // The exponentials are the costly part of the post-processing: chunks on the pool.
    constexpr std::size_t kChunk = 4096;
    pool::parallel_for((available + kChunk - 1) / kChunk, [&](std::size_t chunk) {
      const std::size_t end = std::min(available, (chunk + 1) * kChunk);
      for (std::size_t i = chunk * kChunk; i < end; ++i) p[i] = logistic(logits[offset + i]);
    });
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
        both[i] = max_number(both[i], obj);  // a NaN from the network never wins
      }
    }
    std::vector<uint8_t> core(n);
    for (std::size_t i = 0; i < n; ++i) core[i] = person[i] > kConfident ? 1 : 0;
    // Objects count only near the confidently detected person.
    const std::vector<uint8_t> near = dilate_mask(core, width, height, width / 10);
    std::vector<float> combined(n);
    for (std::size_t i = 0; i < n; ++i) {
      combined[i] = (i < near.size() && near[i] != 0) ? both[i] : min_number(both[i], person[i]);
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
  // Plain pointers: byte stores could otherwise alias the containers' own pointers.
  const uint32_t* sums = motion->sums.data();
  const uint32_t* change = dd.data();
  const uint8_t* cur_px = cur.data();
  const uint8_t* prev_px = prev.data();
  uint8_t* out_px = out.data();
  pool::parallel_for_ranges(n, n, [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t e = sums[i];
      const uint32_t d = change[i];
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
      const int64_t delta = int64_t{cur_px[i]} - int64_t{prev_px[i]};
      const int64_t m = delta * w;
      int64_t v;
      if (m >= -255 && m <= 255) {
        v = int64_t{prev_px[i]} + (delta > 0) - (delta < 0);
      } else {
        v = int64_t{prev_px[i]} + m / 256;
      }
      out_px[i] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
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
