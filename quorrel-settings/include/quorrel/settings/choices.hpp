#pragma once
// The settings' choices that are neither numbers, texts nor flags, with their JSON forms.
// A plain choice is written as its name ("deg90"); a background as an object with one
// member, the variant's key, holding the variant's fields ({"blur":{"radius_px":24}}).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "quorrel/settings/json/read.hpp"
#include "quorrel/settings/json/writer.hpp"
#include "quorrel/core/result.hpp"

namespace quorrel {

enum class Rotation { Deg0, Deg90, Deg180, Deg270 };
enum class SubjectMode { PersonOnly, PersonAndObjects };
enum class EngineChoice { Classic, Unified };
enum class MaxDistance { Off, Near, Medium, Far };

std::string_view name_of(Rotation value);
std::string_view name_of(SubjectMode value);
std::string_view name_of(EngineChoice value);
std::string_view name_of(MaxDistance value);

// What is shown behind the subject.
struct BackgroundChoice {
  struct Blur {
    uint32_t radius_px = 24;
    bool operator==(const Blur&) const = default;
  };
  struct Color {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool operator==(const Color&) const = default;
  };
  struct Image {
    std::string path;
    bool operator==(const Image&) const = default;
  };

  std::variant<Blur, Color, Image> value = Blur{};

  bool operator==(const BackgroundChoice&) const = default;
};

// Readers of command arguments (parsed JSON values). The error text is the reader's own,
// without position.
Result<Rotation> deserialize_rotation(const nlohmann::json& value);
Result<SubjectMode> deserialize_subject_mode(const nlohmann::json& value);
Result<EngineChoice> deserialize_engine_choice(const nlohmann::json& value);
Result<MaxDistance> deserialize_max_distance(const nlohmann::json& value);
Result<BackgroundChoice> deserialize_background_choice(const nlohmann::json& value);

namespace json {

void write(Writer& out, Rotation value);
void write(Writer& out, SubjectMode value);
void write(Writer& out, EngineChoice value);
void write(Writer& out, MaxDistance value);
void write(Writer& out, const BackgroundChoice& value);

// The same readers on a View: from text they also take a background's content as an array
// of its fields and reject a field given twice.
Read<Rotation> read_rotation(View value);
Read<SubjectMode> read_subject_mode(View value);
Read<EngineChoice> read_engine_choice(View value);
Read<MaxDistance> read_max_distance(View value);
Read<BackgroundChoice> read_background_choice(View value);

}  // namespace json
}  // namespace quorrel
