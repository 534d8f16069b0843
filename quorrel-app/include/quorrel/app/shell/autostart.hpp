#pragma once
#include "quorrel/core/result.hpp"
#include "quorrel/framework/app.hpp"

namespace quorrel {

// Makes the start-with-the-session entry match `enabled`; the entry manager's error text
// is the error, unchanged.
Result<void> apply_autostart(const framework::AppHandle& app, bool enabled);

}  // namespace quorrel
