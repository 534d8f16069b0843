#pragma once
#include <expected>
#include <string>

namespace quorrel::framework {

// A value, or the text that says why there is none.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> error(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace quorrel::framework
