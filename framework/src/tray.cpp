/*
 * Builds a tray menu as an ordered list of entries and separators. append_entry refuses an empty
 * id, an id already used by another entry, and text that is not well-formed UTF-8, and stores
 * nothing on refusal. append_separator appends without any check.
 */
#include "quorrel/framework/tray.hpp"

#include <algorithm>

namespace quorrel::framework {

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // A lead byte whose sequence runs past the end is refused here, before any continuation byte
    // is read; for example, a lone 0xE2 at the end fails.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // kSmallest is indexed by sequence length and refuses overlong forms: 0xC0 0x80 decodes to 0,
    // below 0x80, and is rejected. 0xED 0xA0 0x80 decodes to 0xD800, a surrogate, and is rejected
    // too.
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

Result<void> Menu::append_entry(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator) {
  if (id.empty()) return error("menu entry needs an id");
  // Only entries are compared, so separators, whose id is empty, never count as duplicates.
  if (std::ranges::any_of(items_, [&](const MenuItem& item) { return item.kind == MenuItem::Kind::Entry && item.id == id; })) {
    return error("menu entry " + id + " exists");
  }
  if (!valid_utf8(text)) return error("menu entry " + id + " has a text that is not UTF-8");
  items_.push_back(MenuItem{MenuItem::Kind::Entry, std::move(id), std::move(text), enabled, std::move(accelerator)});
  return {};
}

void Menu::append_separator() { items_.push_back(MenuItem{MenuItem::Kind::Separator, {}, {}, true, std::nullopt}); }

}  // namespace quorrel::framework
