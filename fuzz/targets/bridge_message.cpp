// A page's message to the program as the bridge receives it. Reading never fails outright
// past its bounds, a message read as a call reads the same when written out again, and the
// id it is answered under is the one it carries.
#include "check.hpp"
#include "quorrel/framework/bridge_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrel::framework;
  const std::string_view text = as_text(data, size);
  const BridgeMessage message = read_bridge_message(text);
  if (!message.call) return 0;
  const Json* payload = std::get_if<Json>(&message.call->body);
  if (payload == nullptr) return 0;
  Json again = {{"cmd", message.call->command}, {"payload", *payload}};
  if (message.id) again["id"] = static_cast<std::uint64_t>(*message.id);
  const BridgeMessage reread = read_bridge_message(again.dump());
  fuzz_check(reread.id == message.id, "the id survives writing the message out");
  fuzz_check(reread.call && reread.call->command == message.call->command &&
                 std::get_if<Json>(&reread.call->body) != nullptr && *std::get_if<Json>(&reread.call->body) == *payload,
             "a call survives writing the message out");
  return 0;
}
