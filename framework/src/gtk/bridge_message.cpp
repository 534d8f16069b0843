#include "quorrel/framework/bridge_message.hpp"

#include "quorrel/framework/updater/minisign.hpp"

namespace quorrel::framework {
namespace {

// Ids stay exact in the page's numbers up to 2^53.
constexpr std::uint64_t kMaxId = std::uint64_t{1} << 53;
// An oversized message is only searched this far for its id: the bridge writes the id first.
constexpr std::size_t kIdSearchBytes = 256;

std::optional<double> usable_id(const Json& value) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > kMaxId) return std::nullopt;
  return static_cast<double>(value.get<std::uint64_t>());
}

// One pass of the parser over the text: the tree is built only while the nesting stays
// within the limit, and the top level's id is noted as soon as it is read, so it is known
// even when the text fails further on.
struct Reading {
  Json tree;
  std::optional<double> id;
  bool too_deep = false;
};

Reading read_within_limits(std::string_view text) {
  Reading reading;
  bool id_is_next = false;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= kMaxBridgeMessageDepth) reading.too_deep = true;
        return !reading.too_deep;
      case Json::parse_event_t::key:
        id_is_next = depth == 1 && parsed == "id";
        return true;
      case Json::parse_event_t::value:
        if (depth == 1 && id_is_next) reading.id = usable_id(parsed);
        id_is_next = false;
        return !reading.too_deep;
      default:
        return !reading.too_deep;
    }
  };
  reading.tree = Json::parse(text.begin(), text.end(), watch, false);
  return reading;
}

BridgeMessage refused(std::optional<double> id, std::string text) { return {id, error("invalid call: " + std::move(text))}; }

}  // namespace

BridgeMessage read_bridge_message(std::string_view text) {
  if (text.size() > kMaxBridgeMessageBytes) {
    return refused(read_within_limits(text.substr(0, kIdSearchBytes)).id,
                   "message larger than " + std::to_string(kMaxBridgeMessageBytes >> 20) + " MiB");
  }
  Reading reading = read_within_limits(text);
  if (reading.too_deep) return refused(reading.id, "nested deeper than " + std::to_string(kMaxBridgeMessageDepth) + " levels");
  const Json& message = reading.tree;
  if (message.is_discarded()) return refused(reading.id, "not valid JSON text");
  if (!message.is_object()) return refused(std::nullopt, "not an object");
  const auto id = message.find("id");
  const std::optional<double> call_id = id != message.end() ? usable_id(*id) : std::nullopt;
  if (!call_id) return refused(std::nullopt, "no usable id");
  const auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) return refused(call_id, "no command name");
  BridgeCall call{command->get<std::string>(), Json::object()};
  if (const auto raw = message.find("raw"); raw != message.end()) {
    if (!raw->is_string()) return refused(call_id, "raw bytes not given as base64 text");
    auto bytes = decode_base64(raw->get_ref<const std::string&>());
    if (!bytes) return refused(call_id, "raw bytes not given as base64 text");
    call.body = std::move(*bytes);
  } else if (const auto payload = message.find("payload"); payload != message.end()) {
    call.body = *payload;
  }
  return {call_id, std::move(call)};
}

}  // namespace quorrel::framework
