// Minisign public keys and signatures, and a verification with whatever they hold. The
// input is the key's text, a NUL, the signature's text, a NUL, and the signed data.
#include "check.hpp"
#include "quorrel/framework/updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorrel::framework;
  const std::string_view text = as_text(data, size);
  const std::size_t first = text.find('\0');
  const std::string_view key_text = text.substr(0, first);
  const std::string_view rest = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  const std::size_t second = rest.find('\0');
  const std::string_view signature_text = rest.substr(0, second);
  const std::string_view signed_data = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
  const auto key = parse_minisign_public_key(key_text);
  const auto signature = parse_minisign_signature(signature_text);
  (void)parse_minisign_signature(key_text);
  if (key && signature) {
    (void)verify_minisign(*key, *signature,
                          std::span(reinterpret_cast<const std::uint8_t*>(signed_data.data()), signed_data.size()));
  }
  return 0;
}
