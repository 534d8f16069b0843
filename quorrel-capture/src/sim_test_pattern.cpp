// The picture of the simulated camera.
#include <algorithm>

#include "quorrel/core/worker_pool.hpp"
#include "quorrel/capture/sim_media_platform.hpp"

namespace quorrel::media {

// Fills height rows of BGRX pixels spaced stride bytes apart; bgrx must hold that many rows and
// stride must be at least width times four.
void render_test_pattern(std::span<uint8_t> bgrx, uint32_t width, uint32_t height, std::size_t stride,
                         uint64_t frame_index) {
  if (width == 0 || height == 0) return;
  // A calm gradient room, colour bars along the top, and a light figure (head and body)
  // that walks left and right so that motion and matting have something to see.
  const uint32_t period = 240;
  const uint32_t phase = static_cast<uint32_t>(frame_index % period);
  // tri rises from 0 to 120 and falls back over 240 frames, giving a back-and-forth walk.
  const uint32_t tri = phase < period / 2 ? phase : period - phase;  // 0..120
  // The figure's centre moves from width/4 to 3*width/4; for width 640 and tri 60, cx is 160 +
  // 320*60/120 = 320.
  const int64_t cx = static_cast<int64_t>(width) / 4 + static_cast<int64_t>(width) / 2 * tri / (period / 2);
  const int64_t head_r = std::max<int64_t>(2, height / 10);
  const int64_t head_y = height * 2 / 5;
  const int64_t body_top = head_y + head_r;
  const int64_t body_half = head_r * 3 / 2;
  const uint32_t bar_h = std::max<uint32_t>(1, height / 12);
  static constexpr uint8_t bars[7][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                         {255, 0, 255},   {0, 0, 255},   {255, 0, 0}};
  // Rows are rendered in parallel; each task writes only its own row.
  pool::parallel_for(height, [&](std::size_t y) {
    uint8_t* row = bgrx.data() + y * stride;
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      uint8_t b, g, r;
      if (y < bar_h) {
        // x*7/width stays within 0..6 because x is below width, so each of the seven bars spans
        // about a seventh of the row.
        const auto& c = bars[static_cast<std::size_t>(x) * 7 / width];
        b = c[0], g = c[1], r = c[2];
      } else {
        // Blue grows down the image and green across it; on the last of 480 rows blue is 60 +
        // 80*479/480 = 139.
        b = static_cast<uint8_t>(60 + 80 * static_cast<uint64_t>(y) / height);
        g = static_cast<uint8_t>(50 + 60 * static_cast<uint64_t>(x) / width);
        r = 40;
        const int64_t dx = static_cast<int64_t>(x) - cx;
        const int64_t dy = static_cast<int64_t>(y) - head_y;
        const bool head = dx * dx + dy * dy <= head_r * head_r;
        const bool body = static_cast<int64_t>(y) >= body_top && dx >= -body_half && dx <= body_half;
        if (head || body) b = 150, g = 180, r = 220;
      }
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0;
    }
  });
}

}  // namespace quorrel::media
