#pragma once
// Taking a command's arguments and turning its result into a reply. A failed argument is
// the whole reply: its text is what the page receives.
#include <optional>
#include <string>
#include <string_view>

#include "quorrel/app/commands/command_table.hpp"
#include "quorrel/core/result.hpp"
#include "quorrel/settings/json/read.hpp"

namespace quorrel::commands {

using quorrel::CommandReply;

template <class T>
using Reader = json::Read<T> (*)(json::View);

// The payload's value for `key`: nullptr when the key is missing (or the payload is JSON
// but no object); an error reason when the payload is raw bytes.
Result<const nlohmann::json*> payload_value(const CommandCall& c, std::string_view key);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(const CommandCall& c, std::string_view key, std::string_view reason);

// A required page argument read by `reader`, without conversions.
template <class T>
Result<T> page_arg(const CommandCall& c, std::string_view key, Reader<T> reader) {
  auto value = payload_value(c, key);
  if (!value) return fail(invalid_args(c, key, value.error()));
  if (*value == nullptr) {
    return fail(invalid_args(c, key, "command " + c.call.command + " missing required key " + std::string(key)));
  }
  auto read = reader(json::View(**value));
  if (!read) return fail(invalid_args(c, key, read.error().message));
  return std::move(*read);
}

// An optional page argument: a missing key and null both give none.
template <class T>
Result<std::optional<T>> optional_page_arg(const CommandCall& c, std::string_view key, Reader<T> reader) {
  auto value = payload_value(c, key);
  if (!value) return fail(invalid_args(c, key, value.error()));
  if (*value == nullptr || (*value)->is_null()) return std::optional<T>();
  auto read = reader(json::View(**value));
  if (!read) return fail(invalid_args(c, key, read.error().message));
  return std::optional<T>(std::move(*read));
}

// An unsigned 64-bit integer only from a non-negative JSON integer.
json::Read<uint64_t> read_u64(json::View value);

std::string state_not_managed(const CommandCall& c, std::string_view key);

// A shared state looked up by its type; `key` ("state", "sharer") names it in the error.
template <class T>
Result<T*> state_arg(const CommandCall& c, std::string_view key = "state") {
  if (T* state = c.app.template try_state<T>()) return state;
  return fail(state_not_managed(c, key));
}

// Replies.
CommandReply reply_null();
// The compact JSON text of a value, as its serializer writes it.
CommandReply reply_json_text(std::string_view text);
CommandReply reply_error(std::string text);
inline CommandReply reply_json(framework::ReplyJson value) {
  return CommandReply(std::in_place_index<0>, std::move(value));
}

// An argument failure is the reply.
template <class T>
CommandReply argument_failure(const Result<T>& failed) {
  return reply_error(failed.error());
}

// For bodies that give nothing or an error text.
CommandReply reply_outcome(const Result<void>& outcome);

}  // namespace quorrel::commands
