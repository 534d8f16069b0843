#pragma once
// The compositing step: the subject of an output frame over the chosen background. A
// picture background is read from disk once, kept decoded within 1280×1280, and kept
// cropped and scaled per output size, so compositing a frame never decodes or scales it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorrel/core/compositor.hpp"
#include "quorrel/core/frame.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/settings/choices.hpp"

namespace quorrel {

// Pictures claiming more pixels than this are refused before they are decoded.
inline constexpr uint64_t kMaxBackgroundPixels = 50'000'000;
// A picture is kept at most this wide and high (smaller ones are enlarged to it).
inline constexpr uint32_t kBackgroundPictureSide = 1280;
// The blur shown when the picture cannot be used.
inline constexpr uint32_t kFallbackBlurRadius = 24;

struct BackgroundPicture {
  std::shared_ptr<const std::vector<uint8_t>> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

class BackgroundCache {
 public:
  // What the file system said about the picture's path when it was last looked at.
  struct Key {
    std::string path;
    bool existed = false;
    int64_t modified = 0;  // file system time stamp, only meaningful when existed
    bool operator==(const Key&) const = default;
  };

  // The fill for one output frame of out_w × out_h. Looks the picture's path up in the
  // file system every call; loads the picture again only when the path, the file's
  // existence or its modification time changed.
  BackgroundFill fill_for(const BackgroundChoice& choice, uint32_t out_w, uint32_t out_h);

  const std::optional<Key>& key() const { return key_; }
  const std::optional<BackgroundPicture>& picture() const { return picture_; }
  // The picture cropped and scaled to an output size, when made already.
  std::shared_ptr<const std::vector<uint8_t>> cached(uint32_t out_w, uint32_t out_h) const;
  // How often a picture file was read and decoded.
  uint32_t loads() const { return loads_; }

 private:
  void load(const std::filesystem::path& path);

  std::optional<Key> key_;
  std::optional<BackgroundPicture> picture_;
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const std::vector<uint8_t>>> crops_;
  uint32_t loads_ = 0;
};

// The picture decoded, then scaled to fit within 1280×1280 keeping its aspect (each side
// rounded, at least 1). Errors: the codec's texts.
Result<BackgroundPicture> load_background_picture(const std::filesystem::path& path);

// Composites a frame that has an alpha over the background of `choice` (softness 0); a
// frame without alpha is left as the camera picture.
// `spent` (optional) receives the alpha's and the foreground's buffers for reuse, the
// alpha's bytes unchanged. `rows` (optional) gets each composited row while it is at hand.
// Answers whether the frame was composited (every row went to `rows`).
bool composite_background(BackgroundCache& cache, const BackgroundChoice& choice, Frame& frame,
                          Compositor::Spent* spent = nullptr, const Compositor::RowSink& rows = {});

}  // namespace quorrel
