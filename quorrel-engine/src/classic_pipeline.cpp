#include "quorrel/engine/classic_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quorrel/core/guided.hpp"
#include "quorrel/core/scale.hpp"
#include "quorrel/core/worker_pool.hpp"
#include "quorrel/engine/debug_dump.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel {

namespace {

constexpr uint32_t kSmallTarget = 480;
constexpr uint32_t kFullTarget = 512;
constexpr uint8_t kRoiThreshold = 128;
constexpr uint8_t kObjectCovered = 128;

// Adds the time since `stage_clock` to one stage and starts the next one.
void end_stage(const ClassicFrameContext& context, std::size_t stage) {
  const Clock::Instant now = context.clock.now();
  const Clock::Duration elapsed = now - context.stage_clock;
  Clock::Duration& total = context.stage_times[stage];
  if (elapsed.count() > 0 && total.count() > std::numeric_limits<Clock::Duration::rep>::max() - elapsed.count()) {
    throw std::overflow_error("stage time overflow");
  }
  total += elapsed;
  context.stage_clock = now;
}

// Whether the clean plate and the refinement can work on these sizes: an even small
// frame of at least 2 × 2 whose size the full frame repeats a whole number of times.
bool refinable(uint32_t full_width, uint32_t full_height, uint32_t small_width, uint32_t small_height) {
  if (small_width < 2 || small_height < 2 || small_width % 2 != 0 || small_height % 2 != 0) return false;
  if (full_width % small_width != 0 || full_height % small_height != 0) return false;
  return full_width / small_width == full_height / small_height;
}

std::size_t pixels(uint32_t width, uint32_t height) { return std::size_t{width} * height; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Analysis exchange

AnalysisExchange::AnalysisExchange(std::optional<AnalysisLink> link, Clock::Duration limit)
    : link_(std::move(link)), limit_(limit) {}

AnalysisExchange::~AnalysisExchange() {
  if (!link_) return;
  std::shared_ptr<AnalysisThreadEnd> end = std::move(link_->end);
  Clock& clock = link_->clock != nullptr ? *link_->clock : system_clock();
  // Closing our ends of the channels lets the thread finish its job and end, normally
  // releasing its models before this returns. A job that hangs must not hold up the
  // engine's restart: after the wait the thread is left to finish and release them alone.
  link_.reset();
  if (end) (void)end->wait_for(clock, kEndWait);
}

void AnalysisExchange::submit(AnalysisJob job) {
  if (!link_) return;
  // Results of jobs whose taker gave up, or whose result nobody asked for.
  pending_ = false;
  while (owed_ > 0) {
    if (!link_->results.try_recv()) break;
    --owed_;
  }
  if (owed_ == 1 && !late_reported_) {
    // The last job's result was not asked for (its frame had no matte): it is on its way.
    if (link_->results.recv_for(limit_)) owed_ = 0;
  }
  if (owed_ > 0) {
    // Once the channel is closed nothing more will come.
    if (link_->results.finished()) {
      owed_ = 0;
    } else {
      // Still busy with an older job: no new one until it is done.
      report_late();
      return;
    }
  }
  if (link_->jobs.send(std::move(job))) {
    owed_ = 1;
    pending_ = true;
  }
}

std::optional<AnalysisResult> AnalysisExchange::take() {
  if (!link_ || !pending_) return std::nullopt;
  pending_ = false;
  std::optional<AnalysisResult> result = link_->results.recv_for(limit_);
  if (result) {
    --owed_;
    late_reported_ = false;
    return result;
  }
  if (link_->results.finished()) {
    owed_ = 0;
    return std::nullopt;
  }
  // Late: it stays owed and is dropped when it comes.
  report_late();
  return std::nullopt;
}

void AnalysisExchange::report_late() {
  if (late_reported_) return;
  late_reported_ = true;
  log_line("Analyse zu langsam, Bild ohne Personen- und Gegenstandsmaske");
}

// ---------------------------------------------------------------------------------------
// Single steps

uint8_t object_ramp(uint8_t value) {
  if (value < 150) return 0;
  if (value > 215) return 255;
  return static_cast<uint8_t>((static_cast<uint32_t>(value) - 150) * 255 / 65);
}

namespace {

// The loops below run over a fixed number of bytes so the compiler vectorises them; the
// few bytes left over at the end of a range take the same loops with their own count.

constexpr std::size_t kByteBlock = 64;

inline uint32_t count_covered(const uint8_t* __restrict m, std::size_t n) {
  uint32_t k = 0;
  for (std::size_t i = 0; i < n; ++i) k += m[i] > kObjectCovered ? 1u : 0u;
  return k;
}

// object_ramp in 16-bit lanes: the product fits, and the division by a constant becomes a
// multiplication.
inline void ramp_bytes(uint8_t* __restrict m, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t v = m[i];
    const uint16_t d = v > 150 ? static_cast<uint16_t>(v - 150) : uint16_t{0};
    const uint16_t q = static_cast<uint16_t>(static_cast<uint16_t>(d * 255) / 65);
    m[i] = v > 215 ? uint8_t{255} : static_cast<uint8_t>(q);
  }
}

inline bool any_above(const uint8_t* __restrict m, const uint8_t* __restrict a, std::size_t n) {
  uint8_t above = 0;
  for (std::size_t i = 0; i < n; ++i) above |= m[i] > a[i] ? 1 : 0;
  return above != 0;
}

}  // namespace

bool objects_mask_usable(std::span<const uint8_t> mask) {
  std::atomic<std::size_t> covered{0};
  // Counting is a small fraction of a pixel's work elsewhere: a frame's mask is counted on
  // the calling thread.
  pool::parallel_for_ranges(mask.size(), mask.size() / 16, [&](std::size_t begin, std::size_t end) {
    const uint8_t* const m = mask.data();
    std::size_t part = 0;
    std::size_t i = begin;
    // Blocks of 64 bytes: a count that fits any lane.
    for (; i + kByteBlock <= end; i += kByteBlock) part += count_covered(m + i, kByteBlock);
    part += count_covered(m + i, end - i);
    covered.fetch_add(part, std::memory_order_relaxed);
  });
  return covered.load() * 100 < mask.size() * 85;
}

void merge_objects(std::span<uint8_t> alpha, std::span<const uint8_t> mask, std::span<const uint8_t> rgba,
                   std::optional<std::span<uint8_t>> foreground) {
  std::size_t count = std::min(alpha.size(), mask.size());
  // Colours are taken only where both the foreground and the picture hold the pixel.
  std::size_t coloured = 0;
  if (foreground) coloured = std::min({count, foreground->size() / 3, rgba.size() / 4});
  pool::parallel_for_ranges(count, count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (mask[i] <= alpha[i]) continue;
      alpha[i] = mask[i];
      if (i < coloured) {
        uint8_t* fg = foreground->data() + 3 * i;
        const uint8_t* px = rgba.data() + 4 * i;
        fg[0] = px[0];
        fg[1] = px[1];
        fg[2] = px[2];
      }
    }
  });
}

namespace {

// ramp_and_merge_objects over the bytes [begin, end) of the mask.
struct ObjectsMerge {
  uint8_t* mask;
  uint8_t* alpha;
  std::size_t count;     // bytes of the mask that have an alpha byte
  std::size_t coloured;  // bytes whose colour can be taken
  uint8_t* foreground;
  const uint8_t* rgba;

  void run(std::size_t begin, std::size_t end) const {
    uint8_t* const m = mask;
    uint8_t* const a = alpha;
    // Short blocks: ramped, then checked for any pixel that raises the alpha; most blocks of
    // a held-objects mask raise nothing.
    for (std::size_t b = begin; b < end; b += kByteBlock) {
      const std::size_t e = std::min(end, b + kByteBlock);
      if (e - b == kByteBlock) {
        ramp_bytes(m + b, kByteBlock);
      } else {
        ramp_bytes(m + b, e - b);
      }
      const std::size_t me = std::min(e, count);
      if (b >= me) continue;
      if (!(me - b == kByteBlock ? any_above(m + b, a + b, kByteBlock) : any_above(m + b, a + b, me - b))) continue;
#if defined(__SSE2__)
      if (me - b == kByteBlock) {
        merge_block(m, a, b);
        continue;
      }
#endif
      for (std::size_t i = b; i < me; ++i) {
        if (m[i] <= a[i]) continue;
        a[i] = m[i];
        take_colour(i);
      }
    }
  }

  void take_colour(std::size_t i) const {
    if (i >= coloured) return;
    uint8_t* fg = foreground + 3 * i;
    const uint8_t* px = rgba + 4 * i;
    fg[0] = px[0];
    fg[1] = px[1];
    fg[2] = px[2];
  }

#if defined(__SSE2__)
  // The merge of one full block, 16 bytes a step: the alpha becomes the larger of the two,
  // and the pixels the mask raised take their colour.
  void merge_block(const uint8_t* m, uint8_t* a, std::size_t b) const {
    for (std::size_t k = b; k < b + kByteBlock; k += 16) {
      const __m128i mv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + k));
      const __m128i av = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
      const __m128i larger = _mm_max_epu8(mv, av);
      unsigned raised = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(larger, av))) ^ 0xFFFFu;
      if (raised == 0) continue;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(a + k), larger);
      for (; raised != 0; raised &= raised - 1) take_colour(k + static_cast<std::size_t>(__builtin_ctz(raised)));
    }
  }
#endif
};

ObjectsMerge objects_merge(std::span<uint8_t> alpha, std::span<uint8_t> mask, std::span<const uint8_t> rgba,
                           std::optional<std::span<uint8_t>> foreground) {
  const std::size_t count = std::min(alpha.size(), mask.size());
  // Colours are taken only where both the foreground and the picture hold the pixel.
  std::size_t coloured = 0;
  if (foreground) coloured = std::min({count, foreground->size() / 3, rgba.size() / 4});
  return ObjectsMerge{mask.data(), alpha.data(), count, coloured, foreground ? foreground->data() : nullptr,
                      rgba.data()};
}

}  // namespace

void ramp_and_merge_objects(std::span<uint8_t> alpha, std::span<uint8_t> mask, std::span<const uint8_t> rgba,
                            std::optional<std::span<uint8_t>> foreground) {
  const ObjectsMerge merge = objects_merge(alpha, mask, rgba, foreground);
  // A byte costs a small part of a pixel's work elsewhere: a small frame's mask is merged
  // on the calling thread.
  pool::parallel_for_ranges(mask.size(), mask.size() / 4,
                            [&](std::size_t begin, std::size_t end) { merge.run(begin, end); });
}

BoundingBox scale_roi(const BoundingBox& box, uint32_t ratio) {
  if (ratio == 0) ratio = 1;
  return BoundingBox{box.x0 / ratio, box.y0 / ratio, box.x1 / ratio, box.y1 / ratio};
}

// ---------------------------------------------------------------------------------------
// The pipeline

void run_classic_pipeline(ClassicState& state, const ClassicFrameContext& context, Frame& full, const Frame& small,
                          SubjectMode subject, bool hd) {
  if (!state.matting_model) return;
  if (small.width == 0 || small.height == 0 || small.width > full.width) return;
  const uint32_t full_width = full.width;
  const uint32_t full_height = full.height;
  const uint32_t small_width = small.width;
  const uint32_t small_height = small.height;
  const uint32_t ratio = full_width / small_width;

  // Low light; counted in no stage.
  state.low_light.update(small);
  bool small_bright = state.low_light.brighten_into(small, state.bright_small);
  const bool on_small = !hd || ratio < 2;
  const bool full_bright = !on_small && state.low_light.brighten_into(full, state.bright_full);

  context.stage_clock = context.clock.now();

  // The analysis thread computes its masks while this thread runs the matting model.
  if (context.analysis != nullptr) {
    AnalysisJob job;
    job.frame.rgba = small.rgba;
    job.frame.width = small_width;
    job.frame.height = small_height;
    // On the full frame the model needs no corrected small copy of its own.
    if (small_bright) {
      if (on_small) {
        job.person_frame = state.bright_small;
      } else {
        job.person_frame = std::move(state.bright_small);
        state.bright_small = Frame{};
        small_bright = false;
      }
    }
    job.roi = state.last_roi;
    job.want_objects = subject == SubjectMode::PersonAndObjects;
    job.want_person = true;
    context.analysis->submit(std::move(job));
  }

  Result<MattingOutput> matted =
      on_small ? state.matting_model->run((small_bright ? state.bright_small : small).rgba, small_width,
                                          small_height, kSmallTarget)
               : state.matting_model->run((full_bright ? state.bright_full : full).rgba, full_width, full_height,
                                          kFullTarget);
  if (!matted) {
    context.preview.engine_note.set("KI-Fehler: " + matted.error());
    return;
  }
  MattingOutput& output = *matted;
  end_stage(context, kStageMatte);

  // Matte to the full size.
  luma_of_rgba(small.rgba, state.small_luma);
  const std::vector<uint8_t>& small_luma = state.small_luma;
  // The full frame's luma guides the upsampling when the full frame is at least twice the
  // small one; made only when something is upsampled.
  bool full_luma_made = false;
  auto guide = [&]() -> const std::vector<uint8_t>& {
    if (!full_luma_made) {
      luma_of_rgba(full.rgba, state.full_luma);
      full_luma_made = true;
    }
    return state.full_luma;
  };
  // The first filter makes the full luma itself, each strip's rows right before it upsamples
  // them, on the thread that does.
  auto guide_hooks = [&]() -> GuidedRowHooks {
    GuidedRowHooks hooks;
    if (full_luma_made) return hooks;
    if (full.rgba.size() != 4 * pixels(full_width, full_height)) {
      guide();  // the filter reports the size that does not fit
      return hooks;
    }
    state.full_luma.resize(pixels(full_width, full_height));
    full_luma_made = true;
    hooks.before = [&full, &state, full_width](std::size_t first_row, std::size_t end_row) {
      thread_local std::vector<uint8_t> rows;
      const std::size_t begin = first_row * full_width, end = end_row * full_width;
      luma_of_rgba(std::span<const uint8_t>(full.rgba).subspan(4 * begin, 4 * (end - begin)), rows);
      std::copy(rows.begin(), rows.end(), state.full_luma.begin() + static_cast<std::ptrdiff_t>(begin));
    };
    return hooks;
  };
  const bool may_have_objects = context.analysis != nullptr && subject == SubjectMode::PersonAndObjects;
  // The small luma's guide statistics, made once for both masks that are upsampled along it.
  bool small_guide_made = false;
  auto small_guide = [&]() -> GuidedGuide& {
    if (!small_guide_made) {
      // Its statistics are made by the first filter along it, in that filter's own pass, and
      // kept only when an objects mask may follow.
      state.small_guide.assign(small_luma, small_width, small_height, may_have_objects);
      small_guide_made = true;
    }
    return state.small_guide;
  };
  const bool output_full = output.width == full_width && output.height == full_height;
  const bool output_small = output.width == small_width && output.height == small_height;
  std::vector<uint8_t> alpha;
  if (output_full) {
    alpha = std::move(output.alpha);
  } else if (ratio >= 2 && output_small) {
    alpha = std::move(state.spent.alpha);
    const GuidedRowHooks hooks = guide_hooks();
    guided_filter_into(output.alpha, small_guide(), state.full_luma, full_width, full_height, alpha, hooks);
  } else {
    alpha = resize_luma(output.alpha, output.width, output.height, full_width, full_height);
  }
  if (output.foreground) {
    std::vector<uint8_t> foreground;
    if (output_full) {
      foreground = std::move(*output.foreground);
      state.low_light.restore_in_place(foreground);
    } else {
      foreground = std::move(state.spent.foreground);
      // The low-light correction is undone row by row as the enlargement makes the rows.
      if (state.low_light.active()) {
        resize_channels_into(*output.foreground, output.width, output.height, 3, full_width, full_height,
                             state.low_light.inverse(), foreground);
      } else {
        resize_channels_into(*output.foreground, output.width, output.height, 3, full_width, full_height, foreground);
      }
    }
    full.foreground = std::move(foreground);
  }
  end_stage(context, kStageUpscale);

  // A dump request is taken only once the frame has a matte.
  std::optional<std::filesystem::path> dump_folder;
  if (context.take_dump_request) dump_folder = context.take_dump_request();
  std::optional<std::vector<uint8_t>> raw_copy;
  if (dump_folder) raw_copy = alpha;

  if (!state.matte_subject || *state.matte_subject != subject || state.matte_width != full_width ||
      state.matte_height != full_height) {
    state.matte_state.reset();
    state.matte_subject = subject;
    state.matte_width = full_width;
    state.matte_height = full_height;
  }

  // The next job's region of interest.
  if (std::optional<BoundingBox> box = bounding_box(alpha, full_width, full_height, kRoiThreshold)) {
    state.last_roi = scale_roi(*box, ratio);
  } else {
    state.last_roi.reset();
  }

  std::optional<std::vector<uint8_t>> person_mask;
  std::optional<std::vector<uint8_t>> objects_mask;
  if (context.analysis != nullptr) {
    if (std::optional<AnalysisResult> result = context.analysis->take()) {
      if (!result->errors.empty()) context.preview.engine_note.set(std::move(result->errors.back()));
      person_mask = std::move(result->person_mask);
      objects_mask = std::move(result->objects_mask);
    }
  }
  // A mask that does not cover the small frame exactly cannot be laid over it.
  const std::size_t small_count = pixels(small_width, small_height);
  if (person_mask && person_mask->size() != small_count) person_mask.reset();
  end_stage(context, kStagePerson);

  // Clean plate and refinement.
  std::optional<std::vector<uint8_t>> plate_copy;
  std::optional<std::vector<uint8_t>> refined_copy;
  std::optional<std::span<const uint8_t>> person;
  if (person_mask) person = std::span<const uint8_t>(*person_mask);
  if (refinable(full_width, full_height, small_width, small_height)) {
    if (!state.clean_plate || state.clean_plate->width != small_width ||
        2 * state.clean_plate->half_height != small_height) {
      state.clean_plate.emplace(small_width, small_height);
    }
    state.clean_plate->load_frame(small.rgba);
    state.clean_plate->apply(alpha, full_width, person, true);
    if (dump_folder) plate_copy = alpha;
    // The plate leaves the applied alpha's block maxima that the refinement starts from, and
    // learns from the half-grid masks the refinement leaves, each range of rows as soon as
    // it is refined.
    CleanPlate& plate = *state.clean_plate;
    const Matte& refined = state.matte_state;
    std::atomic<uint32_t> confident{0}, changed{0};
    state.matte_state.refine(alpha, full_width, full_height, person, small_luma, small_width, small_height,
                             std::span<const uint8_t>(plate.alpha_max), [&](std::size_t begin, std::size_t end) {
                               // Both masks are sized before the refinement's rows are handed out.
                               const std::optional<std::span<const uint8_t>> person_half =
                                   person ? std::optional<std::span<const uint8_t>>(refined.person_half)
                                          : std::nullopt;
                               const CleanPlate::LearnCounts counts =
                                   plate.learn_rows(refined.alpha_half, person_half, begin, end);
                               confident.fetch_add(counts.confident, std::memory_order_relaxed);
                               changed.fetch_add(counts.changed, std::memory_order_relaxed);
                             });
    if (dump_folder) refined_copy = alpha;
    plate.finish_learning({confident.load(), changed.load()});
  } else if (dump_folder) {
    plate_copy = alpha;
    refined_copy = alpha;
  }
  end_stage(context, kStageRefine);

  // Held objects.
  // The last frame's objects mask lends its buffer to this frame's.
  std::vector<uint8_t> objects_buffer = state.last_objects ? std::move(*state.last_objects) : std::vector<uint8_t>{};
  state.last_objects.reset();
  if (objects_mask && objects_mask_usable(*objects_mask)) {
    std::vector<uint8_t> mask = std::move(*objects_mask);
    std::optional<std::span<uint8_t>> foreground;
    if (full.foreground) foreground = std::span<uint8_t>(*full.foreground);
    if (ratio >= 2 && mask.size() == small_count) {
      // Each strip of the upsampled mask is ramped and merged as soon as it is made, by the
      // thread that made it.
      objects_buffer.resize(pixels(full_width, full_height));
      const ObjectsMerge merge = objects_merge(alpha, objects_buffer, full.rgba, foreground);
      GuidedRowHooks hooks = guide_hooks();
      hooks.after = [&](std::size_t first_row, std::size_t end_row) {
        merge.run(first_row * full_width, end_row * full_width);
      };
      guided_filter_into(mask, small_guide(), state.full_luma, full_width, full_height, objects_buffer, hooks);
      mask.swap(objects_buffer);
    } else {
      ramp_and_merge_objects(alpha, mask, full.rgba, foreground);
    }
    state.last_objects = std::move(mask);
  }
  end_stage(context, kStageObjects);

  if (dump_folder) {
    DebugDumpImages images{
        .full = full,
        .small = small,
        .alpha_raw = *raw_copy,
        .alpha_final = alpha,
        .objects = state.last_objects ? std::optional<std::span<const uint8_t>>(*state.last_objects) : std::nullopt,
        .alpha_plate = *plate_copy,
        .alpha_refined = *refined_copy,
        .person = person,
        .still = state.matte_state.still,
    };
    write_debug_dump(*dump_folder, images);
  }

  full.alpha = std::move(alpha);
}

}  // namespace quorrel
