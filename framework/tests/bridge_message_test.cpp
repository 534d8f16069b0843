/*
 * Exercises read_bridge_message, which turns one page message into an id and either a call or an
 * error text. The id is read even when the call is refused, so the refusal can still be answered
 * under it. Without a usable id there is neither an id nor a call. Size and nesting limits come
 * from kMaxBridgeMessageBytes and kMaxBridgeMessageDepth.
 */
#include "quorrel/framework/bridge_message.hpp"

#include <gtest/gtest.h>

namespace quorrel::framework {
namespace {

// Builds that many nested empty arrays: nested(2) is [[]].
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(BridgeMessage, ReadsACallWithItsPayloadOrRawBytes) {
  BridgeMessage json = read_bridge_message(R"({"id":7,"cmd":"get_preview_frame","payload":{"after":42}})");
  // The id is held as a double.
  EXPECT_EQ(json.id, 7.0);
  ASSERT_TRUE(json.call) << json.call.error();
  EXPECT_EQ(json.call->command, "get_preview_frame");
  EXPECT_EQ(std::get<Json>(json.call->body), (Json{{"after", 42}}));

  BridgeMessage bare = read_bridge_message(R"({"id":1,"cmd":"stop_preview"})");
  ASSERT_TRUE(bare.call);
  // A call with no payload gets an empty JSON object as its body.
  EXPECT_EQ(std::get<Json>(bare.call->body), Json::object());

  // A raw field holds base64 text and gives a Bytes body instead of JSON.
  BridgeMessage raw = read_bridge_message(R"({"id":2,"cmd":"upload","raw":"AAH+/w=="})");
  ASSERT_TRUE(raw.call) << raw.call.error();
  EXPECT_EQ(std::get<Bytes>(raw.call->body), (Bytes{0, 1, 254, 255}));
}

TEST(BridgeMessage, MessagesWithAnIdThatCannotBeCarriedOutAreRefusedUnderIt) {
  // The cameraId string alone is kMaxBridgeMessageBytes long, so the whole text exceeds the size
  // limit.
  const std::string big_string = R"({"id":9,"cmd":"set_camera","payload":{"cameraId":")" +
                                 std::string(kMaxBridgeMessageBytes, 'x') + R"("}})";
  // Each case has a readable id of 9 but a call that must be refused with the given text. A lone
  // surrogate escape and an invalid UTF-8 sequence are not valid JSON.
  // nested(kMaxBridgeMessageDepth) inside the payload object is one level too deep. The id is
  // still found when it follows a 100000-level payload.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":9,"cmd":"set_camera","payload":{"cameraId":"cam\ud800"}})", "invalid call: not valid JSON text"},
      {"{\"id\":9,\"cmd\":\"set_camera\",\"payload\":{\"cameraId\":\"\xc3\x28\"}}", "invalid call: not valid JSON text"},
      {R"({"id":9,"cmd":"echo","payload":{)", "invalid call: not valid JSON text"},
      {R"({"id":9,"cmd":"echo","payload":)" + nested(kMaxBridgeMessageDepth) + "}",
       "invalid call: nested deeper than 128 levels"},
      {R"({"id":9,"cmd":"echo","payload":)" + nested(100000) + "}", "invalid call: nested deeper than 128 levels"},
      {R"({"cmd":"echo","payload":)" + nested(100000) + R"(,"id":9})", "invalid call: nested deeper than 128 levels"},
      {big_string, "invalid call: message larger than 4 MiB"},
      {R"({"id":9,"payload":{}})", "invalid call: no command name"},
      {R"({"id":9,"cmd":["echo"]})", "invalid call: no command name"},
      {R"({"id":9,"cmd":"upload","raw":"not base64!"})", "invalid call: raw bytes not given as base64 text"},
      {R"({"id":9,"cmd":"upload","raw":[1,2]})", "invalid call: raw bytes not given as base64 text"},
  };
  for (const auto& c : cases) {
    const BridgeMessage message = read_bridge_message(c.text);
    EXPECT_EQ(message.id, 9.0) << c.text.substr(0, 80);
    ASSERT_FALSE(message.call) << c.text.substr(0, 80);
    EXPECT_EQ(message.call.error(), c.error) << c.text.substr(0, 80);
  }
}

TEST(BridgeMessage, TheDeepestNestingAllowedIsCarriedOut) {
  // The payload object plus kMaxBridgeMessageDepth - 1 arrays reaches exactly the limit, and the
  // message is accepted.
  const BridgeMessage message = read_bridge_message(R"({"id":3,"cmd":"echo","payload":)" + nested(kMaxBridgeMessageDepth - 1) + "}");
  ASSERT_TRUE(message.call) << message.call.error();
  EXPECT_EQ(std::get<Json>(message.call->body), Json::parse(nested(kMaxBridgeMessageDepth - 1)));
}

TEST(BridgeMessage, WithoutAUsableIdThereIsNobodyToAnswer) {
  // None of these gives an id: a missing id, a negative one, a fractional one, a string, or an
  // integer too large for a double to hold exactly. The same holds for an id only inside the
  // payload, a top-level array, deep nesting with no id, and a text over the size limit.
  for (const std::string& text : std::vector<std::string>{R"({"cmd":"echo"})", R"({"id":-1,"cmd":"echo"})", R"({"id":1.5,"cmd":"echo"})",
                                 R"({"id":"1","cmd":"echo"})", R"({"id":9007199254740993,"cmd":"echo"})",
                                 R"({"cmd":"echo","payload":{"id":4}})", R"([{"id":4,"cmd":"echo"}])", nested(100000),
                                 std::string(kMaxBridgeMessageBytes + 1, ' ')}) {
    const BridgeMessage message = read_bridge_message(text);
    EXPECT_FALSE(message.id) << text.substr(0, 80);
    EXPECT_FALSE(message.call) << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace quorrel::framework
