#pragma once
// Semantic versions ("1.2.3", "1.2.3-beta.1+build.5") and their precedence: build
// metadata is ignored, a pre-release ranks below its release, pre-release identifiers
// compare numerically when both are numbers and by bytes otherwise.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;

  // Accepts a leading "v".
  static Result<SemVer> parse(std::string_view text);
};

// Negative, zero or positive as a ranks below, equal to or above b.
int compare(const SemVer& a, const SemVer& b);

}  // namespace quorrel::framework
