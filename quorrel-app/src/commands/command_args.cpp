/*
 * Takes command arguments from the call's JSON body, builds the fixed error texts shown to the
 * page, and turns values and outcomes into replies.
 */
#include "command_args.hpp"

namespace quorrel::commands {

Result<const nlohmann::json*> payload_value(const CommandCall& c, std::string_view key) {
  const auto* payload = std::get_if<framework::Json>(&c.call.body);
  // A bytes body is an error for every key, unlike a missing key, which gives nullptr.
  if (payload == nullptr) {
    return fail("command " + c.call.command + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload");
  }
  // A non-object JSON body is treated as having no keys.
  if (!payload->is_object()) return nullptr;
  const auto found = payload->find(key);
  if (found == payload->end()) return nullptr;
  return &*found;
}

std::string invalid_args(const CommandCall& c, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + c.call.command + "`: " + std::string(reason);
}

json::Read<uint64_t> read_u64(json::View value) {
  switch (value.kind()) {
    case json::Kind::Unsigned:
      return value.unsigned_value();
    case json::Kind::Signed:
      // A negative signed integer fails with an error at the value's offset. A non-integer kind
      // fails as the wrong type.
      if (value.signed_value() >= 0) return static_cast<uint64_t>(value.signed_value());
      return json::read_error("invalid value: integer `" + std::to_string(value.signed_value()) + "`, expected u64",
                              value.offset());
    default:
      return json::invalid_type(value, "u64");
  }
}

std::string state_not_managed(const CommandCall& c, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" + c.call.command +
         "`. You must call `.manage()` before using this command";
}

CommandReply reply_null() { return reply_json(nullptr); }

// Parses the serializer's text back into a reply value.
CommandReply reply_json_text(std::string_view text) { return reply_json(framework::ReplyJson::parse(text)); }

CommandReply reply_error(std::string text) { return framework::InvokeError{std::move(text)}; }

// Success replies null; failure replies the error text.
CommandReply reply_outcome(const Result<void>& outcome) {
  return outcome ? reply_null() : reply_error(outcome.error());
}

}  // namespace quorrel::commands
