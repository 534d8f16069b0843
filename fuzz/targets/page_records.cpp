// The page's records: a camera format as text and as a parsed value, and the settings
// record as a parsed value (what commands receive). A format read back from its own
// serialisation is the same format.
#include "check.hpp"
#include "quorrel/settings/app_state.hpp"
#include "quorrel/settings/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = as_text(data, size);
  if (auto format = quorrel::parse_camera_format_opt(text); format && *format && std::isfinite((*format)->fps)) {
    const auto again = quorrel::parse_camera_format_opt(quorrel::serialize_camera_format(**format));
    fuzz_check(again && *again && **again == **format, "a camera format reads back from its serialisation");
    (void)quorrel::describe_camera_format(*format);
  }
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)quorrel::deserialize_camera_format_opt(value);
  if (auto state = quorrel::app_state_from_value(value); state && finite_rates(*state)) {
    const auto again = quorrel::parse_app_state(quorrel::serialize_app_state(*state));
    fuzz_check(again && *again == *state, "a settings record reads back from its serialisation");
  }
  return 0;
}
