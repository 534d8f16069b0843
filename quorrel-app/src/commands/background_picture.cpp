/*
 * Loads a picked picture under a pixel limit, narrows it to kMaxBackgroundWidth with a Lanczos-3
 * filter, makes base64 JPEG thumbnails with an area filter, and saves PNGs through a temporary
 * part file and a rename. Both filters only build per-axis tap tables (which source pixels feed
 * each target pixel, with what weights). resample then applies them: first along rows, then along
 * columns, in bands of target rows on the worker pool. write_png_atomically clears leftover part
 * files of the same picture before writing its own.
 */
#include "quorrel/app/commands/background_picture.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <vector>

#include "quorrel/core/worker_pool.hpp"

namespace quorrel {

namespace fs = std::filesystem;

namespace {

// The source pixels [start, start + weights.size()) of one axis that make one target
// pixel, with their weights (summing to 1).
struct Taps {
  uint32_t start = 0;
  std::vector<float> weights;
};

// A zero sum leaves the weights as they are instead of dividing by zero.
void normalize(Taps& taps, double sum) {
  if (sum == 0.0) return;
  for (float& w : taps.weights) w = static_cast<float>(w / sum);
}

// sinc(x)·sinc(x/3) on [0, 3). The tiny-x branch avoids 0/0 at the centre, where the limit is 1.
double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

std::vector<Taps> lanczos_taps(uint32_t src, uint32_t dst) {
  // Example: 4000 source pixels to 1000 give ratio 4, scale 4 and support 12. Target 0 centres at
  // 2.0 and takes source pixels 0 to 13, each weighted lanczos3((i+0.5-2)/4).
  const double ratio = static_cast<double>(src) / dst;
  // Shrinking widens the filter so every source pixel counts.
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  std::vector<Taps> all(dst);
  for (uint32_t o = 0; o < dst; ++o) {
    const double center = (o + 0.5) * ratio;
    // Both ends are clamped to the source, and right is at least left + 1, so every target pixel
    // gets one tap or more.
    const auto left = static_cast<uint32_t>(std::clamp(std::floor(center - support), 0.0, static_cast<double>(src - 1)));
    const auto right = static_cast<uint32_t>(std::clamp(std::ceil(center + support), static_cast<double>(left + 1),
                                                        static_cast<double>(src)));
    Taps& taps = all[o];
    taps.start = left;
    double sum = 0.0;
    for (uint32_t i = left; i < right; ++i) {
      const double w = lanczos3((i + 0.5 - center) / scale);
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    normalize(taps, sum);
  }
  return all;
}

std::vector<Taps> area_taps(uint32_t src, uint32_t dst) {
  const double ratio = static_cast<double>(src) / dst;
  std::vector<Taps> all(dst);
  for (uint32_t o = 0; o < dst; ++o) {
    // Each target pixel covers the source span [o·ratio, (o+1)·ratio). Example: 10 to 4 gives
    // ratio 2.5, so target 1 covers [2.5, 5.0) with overlaps 0.5, 1 and 1, normalized to 0.2, 0.4
    // and 0.4.
    const double lo = o * ratio;
    const double hi = std::min((o + 1) * ratio, static_cast<double>(src));
    const auto first = static_cast<uint32_t>(std::floor(lo));
    // Even a span inside one source pixel (enlarging) keeps one tap.
    const auto end = std::max(first + 1, static_cast<uint32_t>(std::ceil(hi)));
    Taps& taps = all[o];
    taps.start = first;
    double sum = 0.0;
    for (uint32_t i = first; i < end && i < src; ++i) {
      const double w = std::max(0.0, std::min(hi, i + 1.0) - std::max(lo, static_cast<double>(i)));
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    normalize(taps, sum);
  }
  return all;
}

// Rounds, then clamps, because Lanczos' negative lobes can push values below 0 or above 255.
uint8_t to_byte(float value) { return static_cast<uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f)); }

// Separable: rows first, then columns. Target rows go in bands on the worker pool; each
// band filters only the source rows it needs, so no full-size intermediate exists.
DecodedImage resample(const DecodedImage& src, uint32_t width, uint32_t height, const std::vector<Taps>& xs,
                      const std::vector<Taps>& ys) {
  DecodedImage out;
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t{width} * height * 4);
  constexpr uint32_t kBandRows = 32;
  // Ceiling division: a height of 70 gives three bands, covering rows 0–31, 32–63 and 64–69.
  const std::size_t bands = (height + kBandRows - 1) / kBandRows;
  // Source plus target pixel count, passed to parallel_for together with the band count.
  const std::size_t work = std::size_t{src.width} * src.height + std::size_t{width} * height;
  pool::parallel_for(bands, work, [&](std::size_t band) {
    const uint32_t y0 = static_cast<uint32_t>(band) * kBandRows;
    const uint32_t y1 = std::min(height, y0 + kBandRows);
    // The union of source rows that the band's target rows read. Only these rows are filtered
    // horizontally into `rows`.
    uint32_t first = src.height, last = 0;
    for (uint32_t y = y0; y < y1; ++y) {
      first = std::min(first, ys[y].start);
      last = std::max(last, ys[y].start + static_cast<uint32_t>(ys[y].weights.size()));
    }
    const std::size_t row_floats = std::size_t{width} * 4;
    std::vector<float> rows(std::size_t{last - first} * row_floats);
    // First pass: each needed source row is filtered to the target width, as floats, so rounding
    // happens only once at the end.
    for (uint32_t sy = first; sy < last; ++sy) {
      const uint8_t* in = src.rgba.data() + std::size_t{sy} * src.width * 4;
      float* filtered = rows.data() + std::size_t{sy - first} * row_floats;
      for (uint32_t x = 0; x < width; ++x) {
        float acc[4] = {0, 0, 0, 0};
        const Taps& t = xs[x];
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
          const uint8_t* p = in + std::size_t{t.start + k} * 4;
          for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * p[c];
        }
        for (int c = 0; c < 4; ++c) filtered[std::size_t{x} * 4 + c] = acc[c];
      }
    }
    std::vector<float> acc(row_floats);
    // Second pass: each target row is the weighted sum of its filtered rows. Indexing is relative
    // to `first`, which the loop above makes the lowest start. Bands write disjoint target rows,
    // so they need no lock.
    for (uint32_t y = y0; y < y1; ++y) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const Taps& t = ys[y];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* filtered = rows.data() + std::size_t{t.start + k - first} * row_floats;
        const float w = t.weights[k];
        for (std::size_t i = 0; i < row_floats; ++i) acc[i] += w * filtered[i];
      }
      uint8_t* target = out.rgba.data() + std::size_t{y} * row_floats;
      for (std::size_t i = 0; i < row_floats; ++i) target[i] = to_byte(acc[i]);
    }
  });
  return out;
}

// The temporary file of a save is the picture's name with this and a unique tail.
constexpr std::string_view kPartInfix = ".part-";

// A save that ended between writing its part and the rename (the program was ended, the
// machine lost power) left the part behind. Only one save runs at a time, so when the next
// one starts every part of this picture beside it is such a remnant.
void remove_stale_parts(const fs::path& file) {
  // The prefix is the picture's file name plus ".part-", matching every part name
  // write_png_atomically makes for that file.
  fs::path::string_type prefix = file.filename().native();
  prefix.append(kPartInfix.begin(), kPartInfix.end());
  std::error_code error;
  // Stops at the first listing error. A failed removal is ignored.
  for (fs::directory_iterator it(file.parent_path(), error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().native().starts_with(prefix)) continue;
    std::error_code ignored;
    // Only regular files that are not symlinks are removed.
    if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) fs::remove(it->path(), ignored);
  }
}

// Recognizes the limit refusal only by this phrase in the codec's error text.
bool over_pixel_limit(const std::string& codec_text) {
  // The codec names the limit in its refusal of a picture whose header claims too many pixels.
  return codec_text.find("is larger than the limit of") != std::string::npos;
}

}  // namespace

Result<DecodedImage> load_picked_picture(const fs::path& file) {
  auto picture = decode_image_file(file, kMaxBackgroundPixels);
  if (picture) return picture;
  if (over_pixel_limit(picture.error())) {
    // Integer division gives the limit in whole millions, rounded down.
    return fail("Bild konnte nicht geladen werden: Das Bild ist zu groß (höchstens " +
                std::to_string(kMaxBackgroundPixels / 1'000'000) + " Millionen Bildpunkte)");
  }
  return fail("Bild konnte nicht geladen werden: " + picture.error());
}

DecodedImage fit_background_width(DecodedImage picture) {
  // Pictures at or under the width limit are returned untouched. Wider ones keep their aspect
  // ratio: the height is the old height times kMaxBackgroundWidth over the old width, rounded, and
  // at least 1.
  if (picture.width <= kMaxBackgroundWidth) return picture;
  const double height = std::round(static_cast<double>(picture.height) * kMaxBackgroundWidth / picture.width);
  return resize_lanczos3(picture, kMaxBackgroundWidth, static_cast<uint32_t>(std::max(1.0, height)));
}

DecodedImage resize_lanczos3(const DecodedImage& picture, uint32_t width, uint32_t height) {
  return resample(picture, width, height, lanczos_taps(picture.width, width), lanczos_taps(picture.height, height));
}

DecodedImage resize_area(const DecodedImage& picture, uint32_t width, uint32_t height) {
  return resample(picture, width, height, area_taps(picture.width, width), area_taps(picture.height, height));
}

Result<std::string> make_thumbnail(const DecodedImage& picture) {
  if (picture.width == 0 || picture.height == 0) return fail("cannot encode a picture without pixels");
  // The factor fits the picture inside the thumbnail box, keeping its aspect ratio. It exceeds 1
  // for small pictures, which are then enlarged.
  const double f = std::min(static_cast<double>(kThumbnailWidth) / picture.width,
                            static_cast<double>(kThumbnailHeight) / picture.height);
  const auto width = static_cast<uint32_t>(std::max(1.0, std::round(picture.width * f)));
  const auto height = static_cast<uint32_t>(std::max(1.0, std::round(picture.height * f)));
  const DecodedImage small = resize_area(picture, width, height);
  JpegEncoder encoder;
  // Four channels in, three out: the encoder leaves alpha out without blending.
  auto jpeg = encoder.encode(small.rgba, small.width, small.height, 4, 75);
  if (!jpeg) return fail(jpeg.error());
  // A data URL that the page can use directly as an image source.
  return "data:image/jpeg;base64," + base64_encode(*jpeg);
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A trailing single byte gives two characters and "==". Two bytes give three characters and "=".
  // Example: 4 bytes encode to 6 characters and "==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<void> write_png_atomically(const fs::path& file, const DecodedImage& picture) {
  // Encoding comes first, so a failed encoding leaves the directory untouched.
  auto png = encode_png(picture.rgba, picture.width, picture.height, 4);
  if (!png) return fail(png.error());
  remove_stale_parts(file);
  static std::atomic<uint64_t> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path part = file;
  // The steady-clock tick count plus a process-wide counter keeps two saves in the same tick from
  // sharing a part name.
  part += std::string(kPartInfix) + std::to_string(stamp) + "-" + std::to_string(counter++);
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return fail("could not create " + part.string());
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    // Closing before checking makes the check include flushing. A failed write removes the part.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(part, ignored);
      return fail("could not write " + part.string());
    }
  }
  std::error_code error;
  // The picture is replaced only by a completely written file. If the rename fails, the part is
  // removed and the old picture stays.
  fs::rename(part, file, error);
  if (error) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return fail("could not replace " + file.string() + ": " + error.message());
  }
  return {};
}

}  // namespace quorrel
