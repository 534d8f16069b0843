/*
 * Turns one captured camera frame into the frames the program sends out. prepare_picture rotates
 * the frame, scales it or centre-crops it to the output size, and mirrors it. run_frame_pipeline
 * then rate-limits the pass and builds a small working copy. It computes an alpha matte with the
 * unified model or the classic pipeline, or reuses the last matte after an over-budget classic
 * frame. It then composites the background, sends the outputs and logs profiles and slow frames.
 * Buffers travel between passes in PipelineLoopState (spare_rgba, small_rgba, last_alpha), and
 * stage times build up in state.stage_times until a profile line is logged and they are cleared.
 */
#include "quorrel/engine/frame_pipeline.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "quorrel/core/model_use.hpp"
#include "quorrel/core/worker_pool.hpp"
#include "quorrel/engine/capture_thread.hpp"
#include "quorrel/engine/engine_host.hpp"
#include "quorrel/engine/model_loading.hpp"
#include "quorrel/engine/preview_state.hpp"
#include "quorrel/engine/virtual_camera.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel {
namespace {

// Formats with one decimal place for log lines, e.g. 12.345 becomes "12.3".
std::string fixed1(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Converts any clock duration to fractional seconds, e.g. 1500 ms gives 1.5.
double seconds_of(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

const char* flag(bool value) { return value ? "true" : "false"; }
const char* quality_text(bool hd) { return hd ? "Hd" : "Sd"; }

// A single-precision size as an unsigned side: truncated, 0 for negative values and NaN,
// the largest value when too large.
uint32_t saturating_side(float value) {
  if (!(value > 0.0f)) return 0;
  // 2^32 is the first float past the uint32_t range, and converting at or above it would be
  // undefined behaviour.
  if (value >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// Copies the window's rows into a tightly packed picture of the window's size; the window must lie
// inside the picture, as centred_crop's windows do.
RgbaPicture crop_rgba(const RgbaPicture& picture, const CropWindow& window) {
  RgbaPicture out;
  out.width = window.width;
  out.height = window.height;
  out.rgba.resize(std::size_t{window.width} * window.height * 4);
  const std::size_t row = std::size_t{window.width} * 4;
  // Rows are split into ranges that copy independently, since each output row has its own source
  // row.
  pool::parallel_for_ranges(window.height, out.rgba.size() / 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      // Source row window.y + y, starting window.x pixels in, four bytes per pixel.
      const uint8_t* src = picture.rgba.data() + ((window.y + y) * std::size_t{picture.width} + window.x) * 4;
      std::copy_n(src, row, out.rgba.data() + y * row);
    }
  });
  return out;
}

// Moves the pixel buffer into the frame rather than copying it.
Frame as_frame(RgbaPicture picture) {
  Frame frame;
  frame.width = picture.width;
  frame.height = picture.height;
  frame.rgba = std::move(picture.rgba);
  return frame;
}

// Off maps to 0; the threshold falls as the allowed distance grows: Near 0.18, Medium 0.12, Far
// 0.075.
float gate_threshold(MaxDistance distance) {
  switch (distance) {
    case MaxDistance::Off:
      return 0.0f;
    case MaxDistance::Near:
      return 0.18f;
    case MaxDistance::Medium:
      return 0.12f;
    case MaxDistance::Far:
      return 0.075f;
  }
  // Reached only for a value outside the enumerators.
  return 0.0f;
}

// The time since t in the slow-frame and budget rules.
Clock::Duration since(Clock& clock, Clock::Instant t) { return clock.now() - t; }

}  // namespace

// Largest window with the output's aspect ratio, centred in the frame. Example: 1440x1080 into
// 1280x720 gives rw 1.125 and rh 1.5, so s is 1.125, the window is 1440x810, and it sits at x 0, y
// (1080-810)/2 = 135.
CropWindow centred_crop(uint32_t width, uint32_t height, uint32_t out_w, uint32_t out_h) {
  const float rw = static_cast<float>(width) / static_cast<float>(out_w);
  const float rh = static_cast<float>(height) / static_cast<float>(out_h);
  const float s = rh < rw ? rh : rw;  // a NaN ratio takes the first
  uint32_t cw = saturating_side(s * static_cast<float>(out_w));
  uint32_t ch = saturating_side(s * static_cast<float>(out_h));
  // A zero side becomes 1 so the window is never empty, and float rounding can't push a side past
  // the frame.
  cw = cw == 0 ? 1 : std::min(cw, width);
  ch = ch == 0 ? 1 : std::min(ch, height);
  const uint32_t x = (width - cw) / 2;
  const uint32_t y = (height - ch) / 2;
  // Keeps x plus width within the frame, and the same for y and height.
  return {x, y, std::min(width - x, cw), std::min(height - y, ch)};
}

// Returns a new picture turned by a quarter, half or three-quarter turn; Deg0 returns a copy of
// the input.
RgbaPicture rotate_rgba(const RgbaPicture& picture, Rotation rotation) {
  if (rotation == Rotation::Deg0) return picture;
  const uint32_t w = picture.width, h = picture.height;
  if (picture.rgba.size() / 4 < std::size_t{w} * h) throw std::invalid_argument("picture smaller than its size");
  RgbaPicture out;
  const bool quarter = rotation == Rotation::Deg90 || rotation == Rotation::Deg270;
  out.width = quarter ? h : w;
  out.height = quarter ? w : h;
  // A turn keeps the pixel count, so the buffer has w*h pixels whatever the rotation.
  out.rgba.resize(std::size_t{w} * h * 4);
  const uint8_t* src = picture.rgba.data();
  uint8_t* dst = out.rgba.data();
  const uint32_t ow = out.width;
  // Output row oy walks the source from `first` in steps of `step` pixels.
  const auto walk = [&](std::size_t oy) -> std::pair<std::ptrdiff_t, std::ptrdiff_t> {
    const auto sw = static_cast<std::ptrdiff_t>(w), sh = static_cast<std::ptrdiff_t>(h);
    const auto y = static_cast<std::ptrdiff_t>(oy);
    switch (rotation) {
      case Rotation::Deg90:  // clockwise: the left column, bottom up, becomes the top row
        // Example with w 3, h 2: output row 0 starts at source pixel 3, which is column 0 of the
        // bottom row, then steps -3 to pixel 0 above it.
        return {(sh - 1) * sw + y, -sw};
      case Rotation::Deg180:
        // Output row y is source row h-1-y read right to left.
        return {(sh - 1 - y) * sw + sw - 1, -1};
      case Rotation::Deg270:
        // Output row y is source column w-1-y read top to bottom.
        return {sw - 1 - y, sw};
      case Rotation::Deg0:
        break;
    }
    // Unreachable for Deg0, which returns early; here it would give a plain row-by-row copy.
    return {y * sw, 1};
  };
  pool::parallel_for_ranges(out.height, std::size_t{w} * h, [&](std::size_t begin, std::size_t end) {
    for (std::size_t oy = begin; oy < end; ++oy) {
      const auto [first, step] = walk(oy);
      uint8_t* row = dst + oy * ow * 4;
      std::ptrdiff_t at = first;
      // Copies one four-byte pixel at a time, moving `step` pixels through the source after each.
      for (uint32_t ox = 0; ox < ow; ++ox, at += step) std::memcpy(row + std::size_t{ox} * 4, src + at * 4, 4);
    }
  });
  return out;
}

// Flips each row in place by swapping pixels from both ends towards the middle.
void mirror_rgba(RgbaPicture& picture) {
  const uint32_t w = picture.width;
  pool::parallel_for_ranges(picture.height, picture.rgba.size() / 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      uint8_t* row = picture.rgba.data() + y * w * 4;
      // The w == 0 case sets b to 0 so w - 1 can't wrap around; a one-pixel row never enters the
      // loop.
      for (uint32_t a = 0, b = w == 0 ? 0 : w - 1; a < b; ++a, --b)
        std::swap_ranges(row + a * 4, row + a * 4 + 4, row + b * 4);
    }
  });
}

// Copies exactly width*height*4 bytes out of the caller's buffer and prepares that copy. It
// returns nothing for zero sizes, an overflowing byte count or a short buffer.
std::optional<RgbaPicture> prepare_picture(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                           const Orientation& orientation, uint32_t out_w, uint32_t out_h) {
  // A frame without pixels would make the crop arithmetic wrap around.
  if (width == 0 || height == 0 || out_w == 0 || out_h == 0) return std::nullopt;
  // The byte count is worked out in 64 bits with overflow checks, so huge sides fail instead of
  // wrapping.
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(uint64_t{width}, uint64_t{height}, &bytes) ||
      __builtin_mul_overflow(bytes, uint64_t{4}, &bytes) || bytes > rgba.size())
    return std::nullopt;

  RgbaPicture picture;
  picture.width = width;
  picture.height = height;
  picture.rgba.assign(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(bytes));
  // The copy goes to the buffer-owning overload without a spare buffer.
  return prepare_picture(std::move(picture), orientation, out_w, out_h);
}

// Takes ownership of the picture and repeats the size checks, because callers can reach this
// overload directly.
std::optional<RgbaPicture> prepare_picture(RgbaPicture picture, const Orientation& orientation, uint32_t out_w,
                                           uint32_t out_h, std::vector<uint8_t>* spare) {
  const uint32_t width = picture.width, height = picture.height;
  if (width == 0 || height == 0 || out_w == 0 || out_h == 0) return std::nullopt;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(uint64_t{width}, uint64_t{height}, &bytes) ||
      __builtin_mul_overflow(bytes, uint64_t{4}, &bytes) || bytes > picture.rgba.size())
    return std::nullopt;
  picture.rgba.resize(static_cast<std::size_t>(bytes));  // a longer buffer's surplus is not picture
  // Rotation swaps width and height for quarter turns, so the size tests below look at the rotated
  // picture.
  if (orientation.rotation != Rotation::Deg0) picture = rotate_rgba(picture, orientation.rotation);

  if (picture.width != out_w || picture.height != out_h) {
    // Same aspect ratio, tested by cross-multiplying in 64 bits: 1280x720 into 640x360 gives
    // 1280*360 = 720*640 = 460800, so a plain resize is enough.
    if (uint64_t{picture.width} * out_h == uint64_t{picture.height} * out_w) {
      if (spare) {
        // Scales into the caller's spare buffer and swaps, so the old pixel buffer becomes the
        // spare for the next call and no new allocation is needed.
        resize_rgba_bytes_into(picture.rgba, picture.width, picture.height, out_w, out_h, *spare);
        picture.rgba.swap(*spare);
        picture.width = out_w;
        picture.height = out_h;
      } else {
        picture = resize_rgba(picture, out_w, out_h);
      }
    } else {
      // Other aspect ratios are cropped to the output's ratio first, so the resize does not
      // stretch the picture.
      const CropWindow window = centred_crop(picture.width, picture.height, out_w, out_h);
      picture = resize_rgba(crop_rgba(picture, window), out_w, out_h);
    }
  }
  // Mirroring comes last, on the output-sized picture.
  if (orientation.mirror) mirror_rgba(picture);
  return picture;
}

// One "name ms-per-frame" piece per stage, using the shorter of the two lists. For example, 2.5 s
// over 100 frames gives "name 25.0".
std::vector<std::string> profile_pieces(std::span<const std::string_view> names,
                                        std::span<const Clock::Duration> times, uint32_t frames) {
  std::vector<std::string> pieces;
  const std::size_t n = std::min(names.size(), times.size());
  pieces.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(times[i]);
    const double secs = static_cast<double>(whole.count()) + static_cast<double>((times[i] - whole).count()) / 1e9;
    pieces.push_back(std::string(names[i]) + " " + fixed1(secs * 1000.0 / static_cast<double>(frames)));
  }
  return pieces;
}

// The stage pieces divide by kProfileFrames and the total by times.frames; the call below logs
// only when the two are equal.
std::string profile_line(bool hd, const StageTimes& times, std::string_view capture_stats) {
  const auto pieces = profile_pieces(kStageNames, times.times, kProfileFrames);
  std::string joined;
  for (const auto& piece : pieces) {
    if (!joined.empty()) joined += ", ";
    joined += piece;
  }
  const double total = seconds_of(times.total()) * 1000.0 / static_cast<double>(times.frames);
  return "Profil ms/Bild (" + std::string(quality_text(hd)) + ", " + std::to_string(times.frames) +
         " Bilder): gesamt " + fixed1(total) + " | " + joined + " | " + std::string(capture_stats);
}

// Reads per second and mean read time since the last reset, then resets the counters at `now` so
// the next window starts there. For example, 300 reads in 10 s gives 30.0 frames per second.
std::string take_capture_stats(CaptureThread& capture, Clock::Instant now) {
  const CaptureStats stats = capture.stats();
  // Elapsed time is at least 1 ms, so the rate never divides by zero.
  const double elapsed = std::max(seconds_of(now - stats.since), 0.001);
  const double rate = static_cast<double>(stats.reads) / elapsed;
  const double ms = seconds_of(stats.read_time) * 1000.0 / static_cast<double>(std::max<uint32_t>(stats.reads, 1));
  capture.reset_stats(now);
  return "Kamera-Thread " + fixed1(rate) + " Bilder/s, " + fixed1(ms) + " ms je Lesen";
}

void apply_distance_gate(EngineState& state, EngineHost& host, const AppState& snapshot, const Frame& small,
                         std::vector<uint8_t>& mask, Clock::Instant now) {
  state.closeness.set_threshold(gate_threshold(snapshot.maxDistance));
  // The update time advances even when the gate is off, so turning it back on does not bring a
  // long gap into the closeness rule.
  const Clock::Duration elapsed = now - state.closeness_updated;
  state.closeness_updated = now;
  if (snapshot.maxDistance == MaxDistance::Off) return;

  if (!state.gate_model) {
    // Tried again every frame until it loads; its failures are not reported.
    if (auto model = SegmentationModel::create(model_path(host, kPersonModelFile)))
      state.gate_model = std::move(*model);
  }
  // Stays empty when the gate model is missing or its run fails.
  std::vector<uint8_t> head;
  if (state.gate_model) {
    if (auto masks = state.gate_model->run(small, std::nullopt)) head = std::move(masks->head);
  }
  const float factor = closeness_factor(state.closeness, head, kSmallWidth, elapsed);
  // A factor of 1 or more, or NaN, leaves the mask untouched.
  if (!(factor < 1.0f)) return;
  pool::parallel_for_ranges(mask.size(), mask.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // Scales each mask value and rounds to the nearest value, e.g. 200 * 0.5 + 0.5 = 100.5
      // becomes 100; the clamp keeps the result in byte range.
      const float v = static_cast<float>(mask[i]) * factor + 0.5f;
      mask[i] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
  });
}

PassOutcome run_frame_pipeline(EngineState& state, PipelineLoopState& loop, const PipelineLinks& links,
                               const AppState& snapshot, FramePass pass) {
  EngineHost& host = links.host;
  Clock& clock = host.clock();

  // 1. Frame-rate limit.
  const Clock::Instant now = clock.now();
  // A rate-limited pass leaves last_processed alone, so the next attempt is still measured from
  // the last frame that was processed.
  if (loop.last_processed && now - *loop.last_processed < kMinFrameInterval) return PassOutcome::RateLimited;
  loop.last_processed = now;

  // The whole frame counts as one model pass, like an analysis job: once the process has
  // begun to end no frame starts its model work, and the end waits for the frame under way.
  const ModelPass model_pass;
  if (!model_pass) return PassOutcome::Ending;

  // 2.-4. Preparation: buffer check, orientation and scaling.
  const Clock::Instant t_prep = now;
  // The output size depends on whether this frame goes to the virtual camera.
  const auto [out_w, out_h] = output_size(pass.send_to_vcam);
  // The camera's buffer becomes the prepared frame: a frame that needs no turning or
  // scaling is not copied at all.
  auto prepared_picture = prepare_picture(
      RgbaPicture{std::move(pass.frame.rgba), pass.frame.width, pass.frame.height}, snapshot.orientation, out_w,
      out_h, &loop.spare_rgba);
  // Preparation fails on zero sizes or a buffer shorter than its stated size.
  if (!prepared_picture) return PassOutcome::Dropped;
  Frame prepared = as_frame(std::move(*prepared_picture));

  // 5. The small working copy.
  // Made in the last frame's buffer, handed back at the end of the pass. A prepared frame
  // of the small size is the small frame itself: everything below only reads the small
  // frame's pixels and leaves the prepared frame's pixels alone until compositing.
  Frame small_copy;
  // Only a full-size output needs a separate small copy; any other output size is taken to be the
  // small size itself.
  const bool full_size = out_w == kFullWidth && out_h == kFullHeight;
  if (full_size) {
    // Borrows the buffer kept from the last pass, and gives it back near the end of this one.
    small_copy.rgba = std::move(loop.small_rgba);
    small_copy.width = kSmallWidth;
    small_copy.height = kSmallHeight;
    resize_rgba_bytes_into(prepared.rgba, prepared.width, prepared.height, kSmallWidth, kSmallHeight,
                           small_copy.rgba);
  }
  const Frame& small = full_size ? small_copy : prepared;

  // 6. Training image, then the sharing offer.
  save_training_image(loop.outputs, host, snapshot, small, now);
  offer_for_sharing(loop.outputs, host, snapshot, small, now);

  // 7. Stage times of the wait and the preparation.
  state.stage_times.add(Stage::Camera, pass.frame_wait);
  state.stage_times.add(Stage::Prepare, since(clock, t_prep));

  // 8. The frame's quality.
  const bool hd = links.quality.frame_hd ? links.quality.frame_hd(pass.send_to_vcam, clock.now()) : false;

  // 9. Reuse of the last matte after an over-budget classic frame.
  const std::size_t out_pixels = std::size_t{out_w} * out_h;
  bool keep_alpha = false;
  // Reuse needs the classic engine, an over-budget last frame and a stored alpha of exactly the
  // output's pixel count.
  const bool reuse = snapshot.engine == EngineChoice::Classic && loop.over_budget && loop.last_alpha &&
                     loop.last_alpha->size() == out_pixels;
  if (reuse) {
    // The stored alpha is copied, not moved, because keep_alpha stays false on this path and
    // last_alpha must keep its contents.
    prepared.alpha = *loop.last_alpha;
    // Clearing the flag and skipping budget accounting means a reused matte is never followed by
    // another reuse.
    loop.over_budget = false;
  } else {
    // 10. The matte.
    bool classic_matte = true;
    ClassicFrameContext classic_context{clock,        state.stage_clock,   state.stage_times.times,
                                        links.preview, &state.analysis, links.take_dump_request};
    if (snapshot.engine == EngineChoice::Unified && state.unified_model) {
      state.stage_clock = clock.now();
      const bool with_objects = snapshot.subject == SubjectMode::PersonAndObjects;
      // With objects wanted, a copy of the small frame goes to the analysis thread, and the
      // callback below collects the objects mask.
      if (with_objects) {
        AnalysisJob job;
        job.frame.width = small.width;
        job.frame.height = small.height;
        job.frame.rgba = small.rgba;
        job.want_objects = true;
        job.want_person = false;
        state.analysis.submit(std::move(job));
      }
      auto mask = state.unified_model->process(small, with_objects, snapshot.otherPeople,
                                               [&state]() -> std::optional<std::vector<uint8_t>> {
                                                 // Nothing is returned when the analysis thread has
                                                 // no result ready.
                                                 auto result = state.analysis.take();
                                                 if (!result) return std::nullopt;
                                                 return std::move(result->objects_mask);
                                               });
      if (!mask) {
        log_line("Neue KI-Engine fehlgeschlagen, nutze Klassisch: " + mask.error());
        links.preview.engine_note.set("Neue KI-Engine fehlgeschlagen, nutze Klassisch");
        // Dropping the unified model sends later frames down the classic branch, where the
        // unavailable note is logged once.
        state.unified_model.reset();
        // The fallback frame always uses standard quality.
        run_classic_pipeline(state.classic, classic_context, prepared, small, snapshot.subject, false);
        // Marked as unified so the next classic frame resets the closeness history.
        state.last_frame_unified = true;
        // Budget accounting is told this was not a classic matte.
        classic_matte = false;
      } else {
        state.close_stage(Stage::Matte, clock.now());
        // The mask itself becomes the alpha unless a dump wants both.
        std::optional<std::filesystem::path> dump_folder;
        if (links.take_dump_request) dump_folder = links.take_dump_request();
        // The mask is resized when the output is not the small size. Otherwise it is copied when a
        // dump needs the mask later, and moved when not.
        std::vector<uint8_t> alpha = (out_w != kSmallWidth || out_h != kSmallHeight)
                                         ? resize_luma(*mask, small.width, small.height, out_w, out_h)
                                     : dump_folder ? *mask
                                                   : std::move(*mask);
        state.close_stage(Stage::Upscale, clock.now());
        apply_distance_gate(state, host, snapshot, small, alpha, clock.now());
        state.close_stage(Stage::Person, clock.now());
        // The mask is still intact here: it is moved only when no dump was requested.
        if (dump_folder) write_unified_dump(*dump_folder, prepared, small, *mask, alpha);
        prepared.alpha = std::move(alpha);
        state.last_frame_unified = true;
        classic_matte = false;
      }
    } else {
      if (snapshot.engine == EngineChoice::Unified && !state.unified_unavailable_reported) {
        log_line("Neue KI-Engine nicht verfügbar, nutze Klassisch");
        links.preview.engine_note.set("Neue KI-Engine nicht verfügbar, nutze Klassisch");
        state.unified_unavailable_reported = true;
      }
      // Moving from the unified path back to classic clears the closeness history that the
      // distance gate built up.
      if (state.last_frame_unified) {
        state.closeness.reset();
        state.last_frame_unified = false;
      }
      run_classic_pipeline(state.classic, classic_context, prepared, small, snapshot.subject, hd);
    }

    // 11. The last alpha, for reuse: compositing hands the alpha back unchanged, and the
    // buffers are swapped there instead of copied here.
    keep_alpha = true;

    // 12. Budget accounting.
    const Clock::Duration frame_time = since(clock, t_prep);
    // Without an accounting callback, a frame is over budget when it took longer than its budget.
    loop.over_budget = links.quality.account ? links.quality.account(frame_time, pass.frame_budget,
                                                                     pass.send_to_vcam, classic_matte, clock.now())
                                             : frame_time > pass.frame_budget;
  }

  // 13. The mask view, before compositing takes the matte out of the frame.
  std::optional<Frame> mask_view;
  // The spare buffer is handed to the overlay, so spare_rgba is empty until output returns a
  // buffer.
  if (snapshot.showMask && pass.preview_active) mask_view = mask_overlay(prepared, std::move(loop.spare_rgba));

  // 14. Background and compositing.
  // The virtual camera's conversion takes each row as it is composited.
  state.stage_clock = clock.now();
  // Recorded before compositing, which takes the alpha out of the frame.
  const bool had_alpha = prepared.alpha.has_value();
  VirtualCamera* const vcam = pass.send_to_vcam ? links.vcam : nullptr;
  // Rows stream to the virtual camera only when the frame matches its size exactly.
  const bool rows_to_vcam =
      vcam != nullptr && prepared.width == VirtualCamera::kWidth && prepared.height == VirtualCamera::kHeight;
  Compositor::RowSink to_vcam;
  if (rows_to_vcam) to_vcam = [vcam](std::size_t y, const uint8_t* row) { vcam->convert_row(y, row); };
  // True only when compositing reports success and rows were streamed to the virtual camera.
  const bool converted =
      composite_background(state.background, snapshot.background, prepared, &state.classic.spent, to_vcam) &&
      rows_to_vcam;
  if (keep_alpha) {
    if (!had_alpha) {
      // A frame without alpha clears the stored matte, so a stale one is never reused.
      loop.last_alpha.reset();
    } else {
      if (!loop.last_alpha) loop.last_alpha.emplace();
      // Swapping takes the alpha that compositing handed back without copying it.
      loop.last_alpha->swap(state.classic.spent.alpha);
    }
  }
  state.close_stage(Stage::Picture, clock.now());

  // 15. Outputs.
  std::optional<Frame> dropped = send_frame_outputs(links.vcam, pass.send_to_vcam, links.preview,
                                                   pass.preview_active, std::move(prepared), std::move(mask_view),
                                                   converted);
  // The larger of the two buffers is kept as the spare for the next pass.
  if (dropped && dropped->rgba.capacity() > loop.spare_rgba.capacity()) loop.spare_rgba.swap(dropped->rgba);
  state.close_stage(Stage::Output, clock.now());

  // 16. Profile.
  if (state.stage_times.frames == kProfileFrames - 1)
    loop.capture_stats = links.capture ? take_capture_stats(*links.capture, clock.now()) : std::string{};
  loop.profile_hd = hd;
  state.stage_times.frames += 1;
  // Logs once every kProfileFrames frames, using the last frame's quality, then clears the totals.
  if (state.stage_times.frames == kProfileFrames) {
    log_line(profile_line(loop.profile_hd, state.stage_times, loop.capture_stats));
    state.stage_times.clear();
  }

  // Returns the small buffer for the next pass to reuse.
  if (full_size) loop.small_rgba = std::move(small_copy.rgba);

  // 17. Slow frames.
  const Clock::Duration frame_time = since(clock, t_prep);
  if (frame_time > kSlowFrame) {
    loop.slow_frames += 1;
    // Logs slow frames 1 to 5, then every hundredth, e.g. #100 and #200.
    if (loop.slow_frames < 6 || loop.slow_frames % 100 == 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(frame_time).count();
      log_line("Langsames Bild #" + std::to_string(loop.slow_frames) + ": " + std::to_string(ms) +
               " ms (Discord=" + flag(pass.in_use) + ", Vorschau=" + flag(pass.preview_active) +
               ", Matte=" + quality_text(hd) + ")");
    }
  }
  return PassOutcome::Processed;
}

}  // namespace quorrel
