// A page's call as the bridge receives it ({"id", "cmd", "payload" or "raw"}), and the
// readers the commands apply to the payload's members: the settings record, camera formats
// and plain values.
#include "check.hpp"
#include "quorrel/settings/app_state.hpp"
#include "quorrel/settings/json/read.hpp"
#include "quorrel/settings/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrel;
  const nlohmann::json message = nlohmann::json::parse(as_text(data, size), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return 0;
  const auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object()) return 0;
  for (const auto& [key, value] : payload->items()) {
    const json::View view(value);
    (void)json::read_app_state(view);
    (void)json::read_optional_camera_format(view);
    if (auto format = json::read_finite_camera_format(view)) {
      fuzz_check(std::isfinite(format->fps), "a format from the page has a finite rate");
    }
    (void)json::read_u32(view);
    (void)json::read_f32(view);
    (void)json::read_bool(view);
    (void)json::read_optional_string(view);
    if (auto state = app_state_from_value(value); state && finite_rates(*state)) {
      fuzz_check(app_state_from_value(app_state_to_value(*state)) == *state, "a settings record survives its value form");
    }
  }
  return 0;
}
