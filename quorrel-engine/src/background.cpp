#include "quorrel/engine/background.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <variant>

#include "quorrel/core/image_codec.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel {
namespace {

// Settings hold paths as UTF-8 text; Windows would otherwise read them in the ANSI code page.
std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

BackgroundCache::Key look_at(const std::string& text) {
  BackgroundCache::Key key;
  key.path = text;
  std::error_code ec;
  // One look at the file system: the entry keeps what it found.
  const std::filesystem::directory_entry entry(utf8_path(text), ec);
  if (ec || !entry.exists(ec) || ec) return key;
  key.existed = true;
  const auto modified = entry.last_write_time(ec);
  key.modified = ec ? 0 : static_cast<int64_t>(modified.time_since_epoch().count());
  return key;
}

// One side of the thumbnail: side × scale rounded, at least 1, saturating.
uint32_t thumbnail_side(uint32_t side, double scale) {
  const double scaled = std::round(static_cast<double>(side) * scale);
  if (!(scaled >= 1.0)) return 1;
  if (scaled >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(scaled);
}

// A picture the program refuses on purpose (not merely one it cannot read) is worth one
// log line: the user picked it and would otherwise not know why the blur shows instead.
bool refused(const std::filesystem::path& path, const std::string& error) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return true;
  return error.find("larger than") != std::string::npos;
}

}  // namespace

Result<BackgroundPicture> load_background_picture(const std::filesystem::path& path) {
  auto decoded = decode_image_file(path, kMaxBackgroundPixels);
  if (!decoded) return std::unexpected(decoded.error());
  const double scale = std::min(static_cast<double>(kBackgroundPictureSide) / decoded->width,
                                static_cast<double>(kBackgroundPictureSide) / decoded->height);
  const uint32_t w = thumbnail_side(decoded->width, scale);
  const uint32_t h = thumbnail_side(decoded->height, scale);
  BackgroundPicture picture;
  picture.width = w;
  picture.height = h;
  if (w == decoded->width && h == decoded->height) {
    picture.rgba = std::make_shared<const std::vector<uint8_t>>(std::move(decoded->rgba));
  } else {
    picture.rgba = std::make_shared<const std::vector<uint8_t>>(
        resize_rgba_bytes(decoded->rgba, decoded->width, decoded->height, w, h));
  }
  return picture;
}

void BackgroundCache::load(const std::filesystem::path& path) {
  ++loads_;
  auto loaded = load_background_picture(path);
  if (loaded) {
    picture_ = std::move(*loaded);
    return;
  }
  picture_.reset();
  if (refused(path, loaded.error())) log_line("Hintergrundbild abgelehnt: " + loaded.error());
}

BackgroundFill BackgroundCache::fill_for(const BackgroundChoice& choice, uint32_t out_w, uint32_t out_h) {
  if (const auto* blur = std::get_if<BackgroundChoice::Blur>(&choice.value))
    return BackgroundFill::Blur{blur->radius_px};
  if (const auto* color = std::get_if<BackgroundChoice::Color>(&choice.value))
    return BackgroundFill::Color{{color->r, color->g, color->b}};

  const auto& image = std::get<BackgroundChoice::Image>(choice.value);
  Key now = look_at(image.path);
  // A file that is gone compares equal to a file that was gone, whatever its old time.
  const bool unchanged = key_ && key_->path == now.path && key_->existed == now.existed &&
                         (!now.existed || key_->modified == now.modified);
  if (!unchanged) {
    key_ = std::move(now);
    crops_.clear();
    picture_.reset();
    if (key_->existed) load(utf8_path(key_->path));
  }
  if (!picture_ || out_w == 0 || out_h == 0) return BackgroundFill::Blur{kFallbackBlurRadius};

  auto& entry = crops_[{out_w, out_h}];
  if (!entry) {
    if (picture_->width == out_w && picture_->height == out_h) {
      entry = picture_->rgba;
    } else {
      auto crop = cover_crop_resize(*picture_->rgba, picture_->width, picture_->height, out_w, out_h);
      if (crop.size() != std::size_t{out_w} * out_h * 4) {
        crops_.erase({out_w, out_h});
        return BackgroundFill::Blur{kFallbackBlurRadius};
      }
      entry = std::make_shared<const std::vector<uint8_t>>(std::move(crop));
    }
  }
  return BackgroundFill::Image{out_w, out_h, entry};
}

std::shared_ptr<const std::vector<uint8_t>> BackgroundCache::cached(uint32_t out_w, uint32_t out_h) const {
  const auto it = crops_.find({out_w, out_h});
  return it == crops_.end() ? nullptr : it->second;
}

bool composite_background(BackgroundCache& cache, const BackgroundChoice& choice, Frame& frame,
                          Compositor::Spent* spent, const Compositor::RowSink& rows) {
  if (!frame.alpha) return false;
  Compositor compositor{cache.fill_for(choice, frame.width, frame.height), 0};
  return compositor.compose(frame, spent, rows);
}

}  // namespace quorrel
