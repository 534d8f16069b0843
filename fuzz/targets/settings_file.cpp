// The settings file's bytes as the loader reads them. Whatever it gives must save and load
// back to the same record, so the file a user wrote by hand never stops later changes.
#include "check.hpp"
#include "quorrel/settings/settings_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quorrel::SettingsText read = quorrel::settings_from_text(as_text(data, size));
  if (!finite_rates(read.state)) return 0;
  const std::vector<uint8_t> saved = quorrel::write_app_state_pretty(read.state);
  fuzz_check(quorrel::texts_fit(read.state) && saved.size() <= quorrel::kMaxSettingsBytes,
             "a loaded record can be saved again");
  const quorrel::SettingsText again =
      quorrel::settings_from_text(std::string_view(reinterpret_cast<const char*>(saved.data()), saved.size()));
  fuzz_check(again.whole, "a saved record reads as a whole");
  fuzz_check(again.state == read.state, "a saved record loads back unchanged");
  return 0;
}
