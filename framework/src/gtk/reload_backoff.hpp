#pragma once
// How long to wait before a page whose web process ended is loaded again. A one-off end
// is mended at once; a process that keeps ending soon after each reload (a broken
// graphics driver) is reloaded less and less often, so a lasting fault costs almost
// nothing.
#include <chrono>
#include <optional>

namespace quorrel::framework::gtk {

// An end within this time of the reload that mended the one before counts as quick.
inline constexpr std::chrono::seconds kQuickEnd{60};
inline constexpr std::chrono::seconds kLongestReloadDelay{60};

struct ReloadPlan {
  std::chrono::milliseconds delay;
  // Quick ends in a row, this one included; what the next end is planned from.
  int quick_ends;
};

// `quick_ends`: as the plan of the previous end left it. `since_reload`: how long the page
// lived since the reload after the previous end; none when there was no such reload.
// The first end, or one after a page that lived long enough, is reloaded at once; then
// 1 s, 2 s, 4 s, ... up to a minute.
ReloadPlan plan_reload(int quick_ends, std::optional<std::chrono::steady_clock::duration> since_reload);

}  // namespace quorrel::framework::gtk
