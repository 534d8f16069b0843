#pragma once
// A page's call as it arrives over the bridge, as text: {"id": n, "cmd": name, "payload":
// value} or {"id": n, "cmd": name, "raw": base64 bytes}. The text comes from whatever runs
// in the page, so it is read within fixed bounds of size and nesting, and every message
// whose id can be found is answered, even when the rest of it is unusable.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorrel/framework/invoke.hpp"
#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

// Far above any call the page makes; a preview frame request is a few dozen bytes.
inline constexpr std::size_t kMaxBridgeMessageBytes = std::size_t{4} << 20;
// The settings reader's own limit.
inline constexpr std::size_t kMaxBridgeMessageDepth = 128;

struct BridgeCall {
  std::string command;
  InvokeBody body;
};

struct BridgeMessage {
  // The id to answer under; none when the message carries no usable one (then nobody
  // can be answered and the message is dropped).
  std::optional<double> id;
  // The call, or the error text to answer with.
  Result<BridgeCall> call;
};

BridgeMessage read_bridge_message(std::string_view text);

}  // namespace quorrel::framework
