// JSON text through both readers: they accept the same texts, and an accepted value
// written out reads back equal.
#include "check.hpp"
#include "quorrel/settings/json/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = as_text(data, size);
  const auto tree = quorrel::json::parse_text(text);
  const auto value = quorrel::json::parse_value(text);
  fuzz_check(tree.has_value() == value.has_value(), "text reader and value reader agree on validity");
  if (!tree) {
    (void)quorrel::json::render(tree.error(), text);
    return 0;
  }
  const std::string written = value->dump();
  const auto again = quorrel::json::parse_value(written);
  fuzz_check(again.has_value() && *again == *value, "a written value reads back equal");
  return 0;
}
