#pragma once
// The GTK 3 + WebKitGTK backend. Its interface names no GTK type.
#include <memory>

#include "quorrel/framework/backend.hpp"

namespace quorrel::framework {

// Null when the library was built without GTK.
std::unique_ptr<Backend> make_gtk_backend();

// Name of the scheme the embedded front end is served from ("<scheme>://localhost/").
inline constexpr const char* kAssetScheme = "app";

}  // namespace quorrel::framework
