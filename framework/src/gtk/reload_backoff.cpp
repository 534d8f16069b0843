#include "reload_backoff.hpp"

#include <algorithm>

namespace quorrel::framework::gtk {

ReloadPlan plan_reload(int quick_ends, std::optional<std::chrono::steady_clock::duration> since_reload) {
  if (!since_reload || *since_reload >= kQuickEnd) return {std::chrono::milliseconds(0), 0};
  // Counted no further than the cap needs, so the count cannot overflow either.
  const int ends = std::clamp(quick_ends, 0, 63) + 1;
  // Doubling stops at the cap, before the shift could overflow.
  std::chrono::milliseconds delay(1000);
  for (int i = 1; i < ends && delay < kLongestReloadDelay; ++i) delay *= 2;
  return {std::min<std::chrono::milliseconds>(delay, kLongestReloadDelay), ends};
}

}  // namespace quorrel::framework::gtk
