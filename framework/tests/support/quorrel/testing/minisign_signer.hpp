#pragma once
// Makes minisign keys and signatures for tests with libsodium, in the files' own text
// layout, so the verifier is tested against independently made signatures.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorrel::testing {

class MinisignSigner {
 public:
  MinisignSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The public key file's text: a comment line, then base64 of "Ed" + key id + key.
  std::string public_key_file() const {
    std::vector<std::uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), public_key_.begin(), public_key_.end());
    return "untrusted comment: minisign public key\n" + base64(raw) + "\n";
  }
  // The form the build settings carry: the whole key file in base64.
  std::string public_key_setting() const {
    const std::string file = public_key_file();
    return base64(std::vector<std::uint8_t>(file.begin(), file.end()));
  }

  // The signature file's four lines; `prehashed` signs BLAKE2b-512 of the data ("ED").
  std::string sign(std::span<const std::uint8_t> data, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:quorrel") const {
    std::array<std::uint8_t, 64> signature{};
    if (prehashed) {
      std::array<std::uint8_t, 64> digest{};
      crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
      crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
    } else {
      crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), secret_key_.data());
    }
    std::vector<std::uint8_t> raw = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), signature.begin(), signature.end());
    std::vector<std::uint8_t> global_input(signature.begin(), signature.end());
    global_input.insert(global_input.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), secret_key_.data());
    return "untrusted comment: signature from minisign secret key\n" + base64(raw) + "\ntrusted comment: " +
           trusted_comment + "\n" + base64(std::vector<std::uint8_t>(global.begin(), global.end())) + "\n";
  }

  static std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
  }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace quorrel::testing
