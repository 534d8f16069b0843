/*
 * Accumulates time per pipeline stage. close_stage charges the time since stage_clock to a stage
 * and restarts stage_clock at now, so calling it at each stage boundary splits a frame's time with
 * no gaps. Every addition panics on overflow instead of wrapping.
 */
#include "quorrel/engine/engine_state.hpp"

#include <limits>
#include "quorrel/settings/log.hpp"
#include <utility>

namespace quorrel {
namespace {

Clock::Duration checked_sum(Clock::Duration a, Clock::Duration b) {
  Clock::Duration::rep sum = 0;
  // The compiler builtin reports signed overflow instead of letting the sum wrap silently.
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) panic("stage time overflow");
  return Clock::Duration(sum);
}

}  // namespace

void StageTimes::add(Stage stage, Clock::Duration d) {
  auto& slot = times[static_cast<std::size_t>(stage)];
  slot = checked_sum(slot, d);
}

Clock::Duration StageTimes::total() const {
  Clock::Duration sum{0};
  for (const auto t : times) sum = checked_sum(sum, t);
  return sum;
}

void StageTimes::clear() {
  times.fill(Clock::Duration{0});
  // The frame count is reset together with the times, so it always matches the times it belongs
  // to.
  frames = 0;
}

void EngineState::close_stage(Stage stage, Clock::Instant now) {
  stage_times.add(stage, now - stage_clock);
  stage_clock = now;
}

}  // namespace quorrel
