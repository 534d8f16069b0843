#pragma once

namespace quorrel::framework::gtk {

// Injected before the page's own scripts. Gives the page window.appBridge with
// invoke(command, args), listen(event, handler) and confirm(message, options); the
// backend answers through the frozen window.__appBridgeInternals, passing every value
// as a function argument, never as script text.
extern const char* const kBridgeScript;

// The name of the script message channel.
inline constexpr const char* kBridgeChannel = "appBridge";

}  // namespace quorrel::framework::gtk
