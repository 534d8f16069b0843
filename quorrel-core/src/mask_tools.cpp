#include "quorrel/core/mask_tools.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "quorrel/core/worker_pool.hpp"

namespace quorrel {
namespace {

void require_plane(std::size_t bytes, uint32_t width, uint32_t height, const char* who) {
  if (width == 0 || height == 0) {
    throw std::invalid_argument(std::string(who) + ": width and height must be at least 1");
  }
  if (bytes < uint64_t{width} * height) {
    throw std::invalid_argument(std::string(who) + ": fewer bytes than width × height");
  }
}

// Monotonic-queue sliding extreme over n values. `queue` needs room for n indices; every
// index enters once, so a flat array with a moving head serves as the double-ended queue.
template <bool Max>
void slide_line(const uint8_t* in, uint8_t* out, std::size_t n, std::size_t r, uint32_t* queue) {
  std::size_t head = 0;
  std::size_t tail = 0;
  auto push = [&](std::size_t i) {
    const uint8_t v = in[i];
    if constexpr (Max) {
      while (tail > head && in[queue[tail - 1]] <= v) --tail;
    } else {
      while (tail > head && in[queue[tail - 1]] >= v) --tail;
    }
    queue[tail++] = static_cast<uint32_t>(i);
  };
  const std::size_t first_window_end = std::min(n - 1, r);
  for (std::size_t i = 0; i <= first_window_end; ++i) push(i);
  for (std::size_t j = 0; j < n; ++j) {
    if (j > 0 && j + r < n) push(j + r);
    while (queue[head] + r < j) ++head;
    out[j] = in[queue[head]];
  }
}

void slide(const uint8_t* in, uint8_t* out, std::size_t n, std::size_t r, bool maximum, uint32_t* queue) {
  if (maximum) {
    slide_line<true>(in, out, n, r, queue);
  } else {
    slide_line<false>(in, out, n, r, queue);
  }
}

// floor(s ÷ k) for the sums a box of k samples of at most 255 can reach. Below k = 4105 a
// 32-bit reciprocal is exact over that range (255 × k² < 2³²), which lets the compiler
// vectorise; wider boxes divide.
struct BoxDivider {
  uint32_t k;
  uint64_t reciprocal;
  bool by_multiply;

  explicit BoxDivider(uint64_t box) : k(static_cast<uint32_t>(box)), reciprocal(0), by_multiply(box <= 4104) {
    if (by_multiply) reciprocal = ((uint64_t{1} << 32) / box) + 1;
  }
};

constexpr uint64_t kMaxBoxRadius = (uint64_t{1} << 23) - 1;  // 255 × (2r + 1) stays within 32 bits

template <bool Multiply>
void blur_row(const uint8_t* row, uint32_t* out, std::size_t w, std::size_t r, const BoxDivider& div) {
  // Sum over i in [−r, r] of row[clamp(i)] without walking r samples.
  const std::size_t inner = std::min(r, w - 1);
  uint32_t sum = static_cast<uint32_t>(r + 1) * row[0];
  for (std::size_t i = 1; i <= inner; ++i) sum += row[i];
  sum += static_cast<uint32_t>(r - inner) * row[w - 1];
  for (std::size_t j = 0; j < w; ++j) {
    if constexpr (Multiply) {
      out[j] = static_cast<uint32_t>((uint64_t{sum} * div.reciprocal) >> 32);
    } else {
      out[j] = sum / div.k;
    }
    const std::size_t enter = std::min(j + r + 1, w - 1);
    const std::size_t leave = j >= r ? j - r : 0;
    sum += row[enter];
    sum -= row[leave];
  }
}

template <bool Multiply>
void blur_columns(const uint32_t* rows, uint8_t* out, std::size_t w, std::size_t h, std::size_t r,
                  std::size_t c0, std::size_t c1, const BoxDivider& div) {
  const std::size_t band = c1 - c0;
  std::vector<uint32_t> sums(band);
  const std::size_t inner = std::min(r, h - 1);
  for (std::size_t c = 0; c < band; ++c) sums[c] = static_cast<uint32_t>(r + 1) * rows[c0 + c];
  for (std::size_t i = 1; i <= inner; ++i) {
    const uint32_t* src = rows + i * w + c0;
    for (std::size_t c = 0; c < band; ++c) sums[c] += src[c];
  }
  if (r > inner) {
    const uint32_t times = static_cast<uint32_t>(r - inner);
    const uint32_t* last = rows + (h - 1) * w + c0;
    for (std::size_t c = 0; c < band; ++c) sums[c] += times * last[c];
  }
  uint32_t* s = sums.data();
  for (std::size_t y = 0; y < h; ++y) {
    uint8_t* dst = out + y * w + c0;
    for (std::size_t c = 0; c < band; ++c) {
      if constexpr (Multiply) {
        dst[c] = static_cast<uint8_t>((uint64_t{s[c]} * div.reciprocal) >> 32);
      } else {
        dst[c] = static_cast<uint8_t>(s[c] / div.k);
      }
    }
    const uint32_t* enter = rows + std::min(y + r + 1, h - 1) * w + c0;
    const uint32_t* leave = rows + (y >= r ? y - r : 0) * w + c0;
    for (std::size_t c = 0; c < band; ++c) s[c] = s[c] + enter[c] - leave[c];
  }
}

// Columns are handled in bands so that each task walks memory row by row.
constexpr std::size_t kColumnBand = 64;

}  // namespace

std::optional<BoundingBox> bounding_box(std::span<const uint8_t> mask, uint32_t width, uint32_t height,
                                        uint8_t threshold) {
  require_plane(mask.size(), width, height, "bounding_box");
  // Per row: first and last qualifying column, or first > last when the row has none.
  std::vector<uint32_t> first(height), last(height);
  pool::parallel_for_ranges(height, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const uint8_t* row = mask.data() + y * width;
      std::size_t x = 0;
      while (x < width && row[x] < threshold) ++x;
      if (x == width) {
        first[y] = 1;
        last[y] = 0;
        continue;
      }
      std::size_t e = width - 1;
      while (row[e] < threshold) --e;
      first[y] = static_cast<uint32_t>(x);
      last[y] = static_cast<uint32_t>(e);
    }
  });
  std::optional<BoundingBox> box;
  for (uint32_t y = 0; y < height; ++y) {
    if (first[y] > last[y]) continue;
    if (!box) {
      box = BoundingBox{first[y], y, last[y], y};
    } else {
      box->x0 = std::min(box->x0, first[y]);
      box->x1 = std::max(box->x1, last[y]);
      box->y1 = y;
    }
  }
  return box;
}

std::vector<uint8_t> box_blur(std::span<const uint8_t> src, uint32_t width, uint32_t height, uint32_t radius) {
  require_plane(src.size(), width, height, "box_blur");
  const std::size_t w = width;
  const std::size_t h = height;
  if (radius == 0) return {src.begin(), src.begin() + static_cast<std::ptrdiff_t>(w * h)};
  if (radius > kMaxBoxRadius) throw std::invalid_argument("box_blur: radius too large");
  const std::size_t r = radius;
  const BoxDivider div(2 * uint64_t{radius} + 1);

  std::vector<uint32_t> rows(w * h);
  pool::parallel_for(h, [&](std::size_t y) {
    if (div.by_multiply) {
      blur_row<true>(src.data() + y * w, rows.data() + y * w, w, r, div);
    } else {
      blur_row<false>(src.data() + y * w, rows.data() + y * w, w, r, div);
    }
  });

  std::vector<uint8_t> out(w * h);
  const std::size_t bands = (w + kColumnBand - 1) / kColumnBand;
  pool::parallel_for(bands, [&](std::size_t b) {
    const std::size_t c0 = b * kColumnBand;
    const std::size_t c1 = std::min(w, c0 + kColumnBand);
    if (div.by_multiply) {
      blur_columns<true>(rows.data(), out.data(), w, h, r, c0, c1, div);
    } else {
      blur_columns<false>(rows.data(), out.data(), w, h, r, c0, c1, div);
    }
  });
  return out;
}

std::vector<uint8_t> morph_filter(std::span<const uint8_t> src, uint32_t width, uint32_t height, uint32_t radius,
                                  bool maximum) {
  require_plane(src.size(), width, height, "morph_filter");
  const std::size_t w = width;
  const std::size_t h = height;
  const std::size_t r = radius;

  std::vector<uint8_t> rows(w * h);
  pool::parallel_for_ranges(h, [&](std::size_t y0, std::size_t y1) {
    std::vector<uint32_t> queue(w);
    for (std::size_t y = y0; y < y1; ++y) slide(src.data() + y * w, rows.data() + y * w, w, r, maximum, queue.data());
  });

  std::vector<uint8_t> out(w * h);
  const std::size_t bands = (w + kColumnBand - 1) / kColumnBand;
  pool::parallel_for(bands, [&](std::size_t b) {
    const std::size_t c0 = b * kColumnBand;
    const std::size_t band = std::min(w, c0 + kColumnBand) - c0;
    // Gather the band's columns into lines, filter them, and write them back.
    std::vector<uint8_t> lines(band * h);
    std::vector<uint8_t> filtered(h);
    std::vector<uint32_t> queue(h);
    for (std::size_t y = 0; y < h; ++y) {
      const uint8_t* row = rows.data() + y * w + c0;
      for (std::size_t c = 0; c < band; ++c) lines[c * h + y] = row[c];
    }
    for (std::size_t c = 0; c < band; ++c) {
      slide(lines.data() + c * h, filtered.data(), h, r, maximum, queue.data());
      std::copy(filtered.begin(), filtered.end(), lines.begin() + static_cast<std::ptrdiff_t>(c * h));
    }
    for (std::size_t y = 0; y < h; ++y) {
      uint8_t* row = out.data() + y * w + c0;
      for (std::size_t c = 0; c < band; ++c) row[c] = lines[c * h + y];
    }
  });
  return out;
}

std::vector<uint8_t> pool_downscale(std::span<const uint8_t> src, uint32_t width, uint32_t height, uint32_t factor,
                                    bool maximum) {
  require_plane(src.size(), width, height, "pool_downscale");
  if (factor == 0) throw std::invalid_argument("pool_downscale: factor must be at least 1");
  const std::size_t w = width;
  const std::size_t f = factor;
  const std::size_t ow = width / factor;
  const std::size_t oh = height / factor;
  if (f == 1) return {src.begin(), src.begin() + static_cast<std::ptrdiff_t>(w * height)};
  std::vector<uint8_t> out(ow * oh);
  const uint64_t area = uint64_t{f} * f;
  pool::parallel_for(oh, [&](std::size_t oy) {
    uint8_t* dst = out.data() + oy * ow;
    const uint8_t* block_rows = src.data() + oy * f * w;
    if (maximum) {
      for (std::size_t ox = 0; ox < ow; ++ox) {
        uint8_t m = 0;
        for (std::size_t dy = 0; dy < f; ++dy) {
          const uint8_t* p = block_rows + dy * w + ox * f;
          for (std::size_t dx = 0; dx < f; ++dx) m = std::max(m, p[dx]);
        }
        dst[ox] = m;
      }
    } else {
      for (std::size_t ox = 0; ox < ow; ++ox) {
        uint64_t sum = 0;
        for (std::size_t dy = 0; dy < f; ++dy) {
          const uint8_t* p = block_rows + dy * w + ox * f;
          for (std::size_t dx = 0; dx < f; ++dx) sum += p[dx];
        }
        dst[ox] = static_cast<uint8_t>(sum / area);
      }
    }
  });
  return out;
}

std::vector<uint8_t> sliding_min_max(std::span<const uint8_t> line, uint32_t radius, bool maximum) {
  if (line.size() > UINT32_MAX) throw std::invalid_argument("sliding_min_max: line too long");
  std::vector<uint8_t> out(line.size());
  if (line.empty()) return out;
  std::vector<uint32_t> queue(line.size());
  slide(line.data(), out.data(), line.size(), radius, maximum, queue.data());
  return out;
}

}  // namespace quorrel
