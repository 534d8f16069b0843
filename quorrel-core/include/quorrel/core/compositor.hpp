#pragma once
// Puts the subject of a frame over the chosen background (a blurred copy of the frame,
// a colour or a picture), crops background pictures to the frame's aspect, and tints
// the background red for the preview's mask view.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "quorrel/core/frame.hpp"

namespace quorrel {

struct BackgroundFill {
  // A blurred copy of the frame; the radius is in pixels of the full frame.
  struct Blur {
    uint32_t radius = 0;
  };
  struct Color {
    std::array<uint8_t, 3> rgb{};
  };
  // width x height RGBA pixels, shared read-only with the engine's picture cache so that
  // a compositor per frame copies nothing.
  struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::shared_ptr<const std::vector<uint8_t>> rgba;
  };

  BackgroundFill(Blur b) : kind(b) {}
  BackgroundFill(Color c) : kind(c) {}
  BackgroundFill(Image i) : kind(std::move(i)) {}

  std::variant<Blur, Color, Image> kind;
};

struct Compositor {
  BackgroundFill fill;
  // Radius of a box blur over the matte before compositing; 0 leaves the matte as it is.
  uint32_t softness = 0;

  // Composites the frame in place over the background. Takes the frame's alpha and
  // foreground out; red, green and blue of rgba hold the composite, the fourth byte is
  // never written. A frame without a usable alpha (absent, or not width x height bytes)
  // keeps its pixels.
  void compose(Frame& frame) const;

  // Buffers a compose call is done with, handed back for the caller to reuse.
  struct Spent {
    std::vector<uint8_t> alpha;
    std::vector<uint8_t> foreground;
  };
  // The same, handing the alpha's and the foreground's buffers back through `spent` once
  // they are used up (where they were taken out).
  void compose(Frame& frame, Spent* spent) const;

  // Called with each output row (width x 4 bytes) right after it is composited, from
  // whichever thread composited it, for work that wants the row while it is at hand.
  using RowSink = std::function<void(std::size_t y, const uint8_t* rgba_row)>;
  // The same, each composited row also to `rows` (when given). Answers whether the frame
  // was composited (every row went to `rows`); when not, its pixels are unchanged. The
  // alpha goes back through `spent` on every way out, its bytes as they came in.
  bool compose(Frame& frame, Spent* spent, const RowSink& rows) const;
};

// Shrink factor for the blurred background: the first of 8..2 that divides both sides
// and leaves at least 160 pixels of width, else 1.
uint32_t blur_factor(uint32_t width, uint32_t height);

// Standard deviation of the background blur for a radius in full-frame pixels.
float blur_sigma(uint32_t radius, uint32_t factor);

struct CropWindow {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const CropWindow&) const = default;
};

// The largest centred window of a source_w x source_h picture with the aspect of out_w x
// out_h. All sizes at least 1.
CropWindow cover_crop_window(uint32_t source_w, uint32_t source_h, uint32_t out_w, uint32_t out_h);

// That window scaled to out_w x out_h RGBA pixels. Empty when a size is zero or the
// source holds fewer bytes than its size needs.
std::vector<uint8_t> cover_crop_resize(std::span<const uint8_t> rgba, uint32_t source_w, uint32_t source_h,
                                       uint32_t out_w, uint32_t out_h);

// A copy of the frame's picture whose background is tinted red by the matte (subject at
// 255 untouched); untinted when the matte is absent or not one byte per pixel.
Frame mask_overlay(const Frame& frame);
// The same made in `buffer` (its contents do not matter), for a caller that keeps one.
Frame mask_overlay(const Frame& frame, std::vector<uint8_t> buffer);

}  // namespace quorrel
