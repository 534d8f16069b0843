#include "quorrel/framework/updater/package_file.hpp"

#include <vector>

namespace quorrel::framework {

Result<void> PackageFile::verify(const MinisignPublicKey& key, const MinisignSignature& signature) const {
  if (signature.prehashed) {
    MinisignPrehash prehash;
    if (auto read = read_pieces([&](Piece piece) { prehash.update(piece); }); !read) return read;
    const auto digest = prehash.finish();
    return verify_minisign_prehashed(key, signature, digest);
  }
  // The legacy form signs the bytes themselves, so they must be at hand as a whole: they
  // are mapped from the file, which the system can drop from memory again at any time.
  if (size_ == 0) return verify_minisign(key, signature, {});
  return read_whole([&](Piece whole) { return verify_minisign(key, signature, whole); });
}

}  // namespace quorrel::framework
