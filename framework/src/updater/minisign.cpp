/*
 * Reads minisign public keys and signatures, given either as text or as base64 of that text, and
 * checks data against them with libsodium's Ed25519. Parsing decodes the base64 lines into
 * fixed-size fields. verify_minisign verifies the data directly for "Ed" signatures, or first
 * hashes it into a 64-byte crypto_generichash digest for "ED" ones. MinisignPrehash lets a caller
 * hash large data in pieces and then call verify_minisign_prehashed. Every verification also
 * checks the key id and the global signature over the signature plus the trusted comment.
 */
#include "quorrel/framework/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace quorrel::framework {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Refuses anything larger before decoding: a key or signature file is a few hundred bytes.
constexpr std::size_t kMaxTextSize = 4096;

bool ensure_sodium() {
  // Initialised once on first call; a failure is remembered, so later calls do not retry.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits on LF and strips one trailing CR per line. A final newline adds no empty line, but blank
// lines in between stay; for example, "a\r\n\nb\n" gives {"a","","b"}.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool looks_like_minisign_text(std::string_view text) {
  return text.starts_with(kUntrusted) || text.starts_with("RW") || text.starts_with("Ed") || text.starts_with("ED");
}

// The settings and manifests carry minisign files base64-encoded as a whole; accept both.
Result<std::string> unwrap_text(std::string_view text) {
  // The raw input is measured before trimming or decoding.
  if (text.size() > kMaxTextSize) return error("minisign data is too long");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = decode_base64(text);
  if (!decoded) return error("minisign data is neither text nor base64");
  std::string inner(decoded->begin(), decoded->end());
  // If the input decodes as base64 but the result does not look like minisign text, the input
  // itself is returned. A bare key line, which is itself base64, passes through this way for the
  // caller to decode.
  if (!looks_like_minisign_text(inner)) return std::string(text);
  return inner;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (!ensure_sodium()) return error("the crypto library could not start");
  // Every 4 characters give at most 3 bytes, plus 3 spare; for example, 56 characters get 45
  // bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Decoding stops at the first invalid character, so requiring end to reach the end of the text
  // refuses trailing garbage.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return error("invalid base64");
  }
  out.resize(length);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view input) {
  auto text = unwrap_text(input);
  if (!text) return std::unexpected("public key: " + text.error());
  std::vector<std::string_view> lines = lines_of(*text);
  // The untrusted comment line is optional for keys.
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return error("public key: expected one key line");
  auto raw = decode_base64(lines.front());
  // 42 bytes are 2 algorithm bytes, an 8-byte key id and a 32-byte key, matching the copy offsets
  // below.
  if (!raw || raw->size() != 42) return error("public key: not a 42-byte minisign key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return error("public key: not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view input) {
  auto text = unwrap_text(input);
  if (!text) return std::unexpected("signature: " + text.error());
  const std::vector<std::string_view> lines = lines_of(*text);
  // The lines are, in order: the untrusted comment, the signature, the trusted comment and the
  // global signature. An extra blank line makes five lines and is refused.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return error("signature: expected the four lines of a minisign signature");
  }
  auto raw = decode_base64(lines[1]);
  // 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte signature.
  if (!raw || raw->size() != 74) return error("signature: not a 74-byte minisign signature");
  MinisignSignature signature;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    signature.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    signature.prehashed = true;
  } else {
    return error("signature: unknown signature algorithm");
  }
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
  // Kept byte for byte, since the global signature covers exactly these bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return error("signature: the global signature is not 64 bytes");
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

Result<void> check_minisign_key(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // Compares only the key ids and does no cryptography.
  if (signature.key_id != key.key_id) return error("signature: made with another key");
  return {};
}

namespace {

// The file's signature over `message` (the file or its digest), then the global signature
// that binds the trusted comment to it.
Result<void> verify_signed_message(const MinisignPublicKey& key, const MinisignSignature& signature,
                                   std::span<const std::uint8_t> message) {
  if (!ensure_sodium()) return error("the crypto library could not start");
  if (auto same_key = check_minisign_key(key, signature); !same_key) return same_key;
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return error("signature: the package does not match its signature");
  }
  // The global message is the 64-byte file signature followed by the trusted comment bytes.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return error("signature: the trusted comment does not match its signature");
  }
  return {};
}

}  // namespace

struct MinisignPrehash::State {
  crypto_generichash_state hash;
};

MinisignPrehash::MinisignPrehash() : state_(std::make_unique<State>()) {
  ensure_sodium();
  // The output length is set to 64 bytes to match the digest that finish returns and
  // verify_minisign_prehashed expects. The result of ensure_sodium is not checked here.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

MinisignPrehash::~MinisignPrehash() = default;

void MinisignPrehash::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(&state_->hash, piece.data(), piece.size());
}

std::array<std::uint8_t, 64> MinisignPrehash::finish() {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

Result<void> verify_minisign_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                                       std::span<const std::uint8_t, 64> digest) {
  // A non-prehashed signature was made over the file itself, so a digest cannot match it.
  if (!signature.prehashed) return error("signature: not made over the package's hash");
  return verify_signed_message(key, signature, digest);
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data) {
  if (!signature.prehashed) return verify_signed_message(key, signature, data);
  // A prehashed signature over data held in memory is handled by hashing the whole span in one
  // update.
  MinisignPrehash prehash;
  prehash.update(data);
  const auto digest = prehash.finish();
  return verify_minisign_prehashed(key, signature, digest);
}

}  // namespace quorrel::framework
