// The update manifest the update service answers with.
#include "check.hpp"
#include "quorrel/framework/updater/manifest.hpp"
#include "quorrel/framework/updater/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The target names handed to the manifest parser; static, so the vector is built once for all
  // fuzz inputs rather than per input.
  static const std::vector<std::string> targets{"windows-x86_64", "linux-x86_64"};
  const std::string_view text = as_text(data, size);
  // Only an accepted manifest's version reaches the version parser; the raw text is fed to it
  // separately below.
  if (auto release = quorrel::framework::parse_manifest(text, targets)) {
    (void)quorrel::framework::SemVer::parse(release->version);
  }
  (void)quorrel::framework::SemVer::parse(text);
  return 0;
}
