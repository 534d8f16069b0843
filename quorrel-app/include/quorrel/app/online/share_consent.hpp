#pragma once
// The user's consent to sharing training pictures, as the settings record it: sharing is
// on only while "shareTraining" is true and "shareConsent" is 2 (the consent this version
// asks for). The installation's id is made the first time sharing is switched on and kept
// from then on, so a later deletion reaches every picture ever sent.
#include <cstdint>
#include <optional>
#include <string>

#include "quorrel/core/result.hpp"
#include "quorrel/settings/app_paths.hpp"
#include "quorrel/settings/settings_file.hpp"

namespace quorrel {

class ShareStatus;

inline constexpr uint32_t kShareConsentVersion = 2;

bool share_consent_given(const AppState& state);

// 32 lower-case hexadecimal digits from the system's secure random source.
std::string new_install_id();

// Switches sharing on or off and saves. Switching off fails when the settings file could
// not be written: the withdrawal would not outlast this run. (Switching on holds for this
// run either way, unless the record was refused as too large to save: then it fails and
// nothing changed.)
Result<void> set_share_consent(const AppPaths& paths, SharedSettings& settings, bool enabled);
Result<void> clear_share_consent(const AppPaths& paths, SharedSettings& settings);

struct ShareInfo {
  bool enabled = false;
  uint32_t sent = 0;
  bool full = false;
  std::optional<std::string> error;
};

// Reads the consent under the settings lock and, inside it, the sharing status.
ShareInfo share_info(SharedSettings& settings, const ShareStatus& status);

// {"enabled":…,"sent":…,"full":…,"error":…}; "error" is null when absent.
std::string serialize_share_info(const ShareInfo& info);

}  // namespace quorrel
