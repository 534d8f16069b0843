// The message a second start sends to the running instance. A decoded start encodes and
// decodes back to itself, whatever bytes its arguments hold.
#include "check.hpp"
#include "quorrel/framework/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorrel::framework::decode_second_start;
  using quorrel::framework::encode_second_start;
  const std::string text(as_text(data, size));
  if (auto start = decode_second_start(text)) {
    const auto again = decode_second_start(encode_second_start(*start));
    fuzz_check(again && again->args == start->args && again->cwd == start->cwd, "a start round-trips");
  }
  // The raw bytes as arguments and folder: encoding never throws and loses nothing.
  const std::size_t half = size / 2;
  const quorrel::framework::SecondStart raw{{text.substr(0, half), text.substr(half)}, text};
  const auto decoded = decode_second_start(encode_second_start(raw));
  fuzz_check(decoded && decoded->args == raw.args && decoded->cwd == raw.cwd, "any bytes round-trip");
  return 0;
}
