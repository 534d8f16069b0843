#pragma once
// minisign signatures: Ed25519 over the file (the legacy form, algorithm "Ed") or over its
// BLAKE2b-512 hash (algorithm "ED"), plus the global signature that binds the trusted
// comment to the file's signature. A package is trusted only when both verify against the
// configured key and the key ids match.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the key file's text ("untrusted comment: …" then the key line), the bare key
// line, or either of them base64-encoded as a whole (the form the build settings carry).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature is over BLAKE2b-512 of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The .minisig file's four lines, as text or base64-encoded as a whole.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Verifies `data` against the signature and key; every refusal says why.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data);

// Refuses a signature of another key before anything is read or fetched.
Result<void> check_minisign_key(const MinisignPublicKey& key, const MinisignSignature& signature);

// BLAKE2b-512 of a file fed piece by piece: what a prehashed signature covers, without
// holding the file in memory.
class MinisignPrehash {
 public:
  MinisignPrehash();
  ~MinisignPrehash();
  MinisignPrehash(const MinisignPrehash&) = delete;
  MinisignPrehash& operator=(const MinisignPrehash&) = delete;
  void update(std::span<const std::uint8_t> piece);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Verifies a prehashed signature against the digest of the whole file.
Result<void> verify_minisign_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                                       std::span<const std::uint8_t, 64> digest);

}  // namespace quorrel::framework
