/*
 * Converts text between UTF-16 and UTF-8, with both directions passing through char32_t code
 * points. The UTF-16 to UTF-8 direction is strict: any unpaired surrogate makes the whole result
 * nullopt. The UTF-8 to UTF-16 direction never fails. Each bad lead byte, truncated or overlong
 * sequence, encoded surrogate or value above 0x10FFFF becomes one U+FFFD. Decoding then resumes at
 * the following byte.
 */
#include "quorrel/capture/utf16.hpp"

#include <cstdint>

namespace quorrel {

namespace {
// Writes one code point as 1 to 4 bytes, picked by the value ranges below. The only caller passes
// non-surrogate units or decoded pairs, so c never exceeds 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  // Reserves one byte per unit, which is exact for ASCII; other text grows the string as it goes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a low surrogate straight after it, otherwise the whole conversion
      // fails.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      append_utf8(out, c);
      // Skips the low half that was just consumed.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate without a high one before it is rejected.
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  while (i < text.size()) {
    const uint8_t b = byte(i);
    // Starts as the replacement character with len 1, so an unrecognised lead byte costs exactly
    // one byte.
    char32_t c = 0xFFFD;
    std::size_t len = 1;
    std::size_t need = 0;
    char32_t min = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      need = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      need = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      need = 3, c = b & 0x07, min = 0x10000;
    }
    if (need > 0) {
      bool ok = true;
      for (std::size_t k = 1; ok && k <= need; ++k) {
        // On a missing or non-continuation byte, len stays 1 and the next loop restarts at i + 1.
        // That way, in "a\xFF" "b" the 'b' is still decoded.
        if (i + k >= text.size() || (byte(i + k) & 0xC0) != 0x80) ok = false;
        else c = (c << 6) | (byte(i + k) & 0x3F);
      }
      // min rejects overlong forms. For example, C0 80 yields c = 0, which is below 0x80, so it
      // becomes U+FFFD.
      if (ok && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
        len = need + 1;
      } else {
        c = 0xFFFD;
      }
    }
    // Code points above the BMP are split into a pair, for example 0x1F600 into D83D DE00.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

}  // namespace quorrel
