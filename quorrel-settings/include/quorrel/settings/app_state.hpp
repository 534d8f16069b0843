#pragma once
// The user's settings record, with the two facts the engine remembers across runs and the
// installation's identity at the training service. Written as JSON with all fifteen keys
// in this order: compact for get_settings, pretty for the settings file.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/settings/choices.hpp"
#include "quorrel/settings/records.hpp"
#include "quorrel/core/result.hpp"

namespace quorrel {

struct Orientation {
  Rotation rotation = Rotation::Deg0;
  bool mirror = false;

  bool operator==(const Orientation&) const = default;
};

struct AppState {
  BackgroundChoice background;
  bool autostart = true;
  Orientation orientation;
  std::optional<std::string> cameraId;
  SubjectMode subject = SubjectMode::PersonOnly;
  EngineChoice engine = EngineChoice::Classic;
  MaxDistance maxDistance = MaxDistance::Off;
  std::optional<CameraFormatChoice> cameraFormat;
  std::optional<std::string> matteHdFailed;  // program version in which the 720p matte was switched off
  bool collectTraining = false;
  bool otherPeople = false;
  bool showMask = false;
  bool shareTraining = false;
  uint32_t shareConsent = 0;           // 0 = none, 2 = the consent this version asks for
  std::optional<std::string> installId;  // 32 lowercase hexadecimal digits

  AppState clone() const { return *this; }

  bool operator==(const AppState&) const = default;
};

// The longest text value (camera id, picture path, program version, installation id) a
// record may hold, in bytes. The reader takes a longer one for a value that does not fit its
// field, and the settings file refuses to store one: so every record the program holds
// writes as a file the reader takes, whatever its layout (see settings_file.hpp).
inline constexpr std::size_t kMaxSettingsTextBytes = 32 * 1024;
// The most text values a record holds at once: the four above.
inline constexpr std::size_t kMaxSettingsTextValues = 4;

// True when no text value of the record is longer than kMaxSettingsTextBytes.
bool texts_fit(const AppState& state);

// Compact layout: no white space at all.
std::string serialize_app_state(const AppState& state);
// Pretty layout of the settings file: two blanks per level, no line feed at the end.
std::vector<uint8_t> write_app_state_pretty(const AppState& state);
// Reads the record from text: every key optional, unknown keys skipped, a key given twice
// refused; only white space may follow. Errors carry their position.
Result<AppState> parse_app_state(std::string_view text);
// Reads the record from a parsed value (members in ascending byte order of their keys).
Result<AppState> app_state_from_value(const nlohmann::json& value);
// The record as a parsed value with all fifteen keys, none fields as null.
nlohmann::json app_state_to_value(const AppState& state);

namespace json {
void write(Writer& out, const AppState& state);
Read<AppState> read_app_state(View value);
}  // namespace json

}  // namespace quorrel
