/*
 * Keeps the sharing choice in the settings record. Consent counts only when sharing is on and the
 * stored consent equals kShareConsentVersion. Switching sharing on also creates a random install
 * id if none exists; switching it off sets the consent to 0. The status for the page is gathered
 * under the settings lock and written as JSON.
 */
#include "quorrel/app/online/share_consent.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

#include "quorrel/app/online/sharer.hpp"
#include "quorrel/settings/json/writer.hpp"

namespace quorrel {

namespace {

constexpr std::string_view kNotSaved = "Einstellungen konnten nicht gespeichert werden";

}  // namespace

bool share_consent_given(const AppState& state) {
  return state.shareTraining && state.shareConsent == kShareConsentVersion;
}

// Turns 16 bytes from libsodium's random source into 32 lowercase hex digits, high nibble first:
// byte 0xa7 gives "a7". Throws if the library cannot be initialised.
std::string new_install_id() {
  if (sodium_init() < 0) throw std::runtime_error("the secure random source is unavailable");
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 15]);
  }
  return id;
}

Result<void> set_share_consent(const AppPaths& paths, SharedSettings& settings, bool enabled) {
  const SettingsSave saved = settings.update(paths, [&](AppState& state) {
    state.shareTraining = enabled;
    if (enabled) {
      state.shareConsent = kShareConsentVersion;
      // An existing id is kept, so turning sharing off and on again sends under the same id.
      if (!state.installId) state.installId = new_install_id();
    } else {
      state.shareConsent = 0;
    }
  });
  // A refused change left the record as it was: sharing did not change, not even for this run.
  if (saved == SettingsSave::TooLarge) return fail(std::string(kSettingsTooLarge));
  // A failed save while switching on is not reported, because the change still holds in memory. A
  // failed save while switching off is reported, since the withdrawal was not stored.
  if (saved != SettingsSave::Saved && !enabled) return fail(std::string(kNotSaved));
  return {};
}

Result<void> clear_share_consent(const AppPaths& paths, SharedSettings& settings) {
  return set_share_consent(paths, settings, false);
}

ShareInfo share_info(SharedSettings& settings, const ShareStatus& status) {
  std::lock_guard lock(settings.mutex);
  return ShareInfo{share_consent_given(settings.state), status.sent(), status.full(), status.error()};
}

std::string serialize_share_info(const ShareInfo& info) {
  json::Writer out;
  out.begin_object();
  out.key("enabled");
  out.boolean(info.enabled);
  out.key("sent");
  out.unsigned_integer(info.sent);
  out.key("full");
  out.boolean(info.full);
  out.key("error");
  out.optional_string(info.error);
  out.end_object();
  return out.take();
}

}  // namespace quorrel
