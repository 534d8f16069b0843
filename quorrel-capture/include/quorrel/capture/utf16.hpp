#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quorrel {

// Nothing when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// Invalid UTF-8 sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace quorrel
