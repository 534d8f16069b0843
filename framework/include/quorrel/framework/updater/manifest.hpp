#pragma once
// The update manifest: one JSON object with "version", optional "notes" and "pub_date",
// and the package's "url" and "signature" either directly or per target under "platforms".
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // https only
  std::string signature;  // minisign signature, as text or base64 of it
  std::string target;     // the "platforms" key it came from, empty for the direct form
};

// `targets` are the "platforms" keys this program can install, most specific first.
Result<UpdateRelease> parse_manifest(std::string_view json_text, std::span<const std::string> targets);

}  // namespace quorrel::framework
