/*
 * Parses semantic version strings and orders them by semantic versioning rules. A leading 'v' is
 * dropped, and build metadata after '+' is checked and discarded. The pre-release after '-' is
 * split into identifiers, and the three core numbers must be decimal without leading zeros.
 * compare orders by major, minor and patch first, then by the pre-release identifiers.
 */
#include "quorrel/framework/updater/semver.hpp"

#include <charconv>

namespace quorrel::framework {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

Result<std::uint64_t> number(std::string_view s) {
  // '07' is refused while '0' alone passes; from_chars then reports a value above 2^64 - 1 as out
  // of range.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return error("not a version number: " + std::string(s));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return error("version number too large: " + std::string(s));
  return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    // Empty parts are kept, so "1..2" gives "1", "" and "2", and the empty one is refused by its
    // caller.
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  const std::string original(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(part)) return error("not a semantic version: " + original);
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // The pre-release starts at the first '-' and keeps later hyphens, so "1.2.3-rc-1" has the
  // single identifier "rc-1".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    if (pre.empty()) return error("not a semantic version: " + original);
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return error("not a semantic version: " + original);
  SemVer version;
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto value = number(core[i]);
    if (!value) return error("not a semantic version: " + original);
    *fields[i] = *value;
  }
  if (!pre.empty()) {
    for (std::string_view part : split(pre, '.')) {
      // Numeric identifiers may not start with zero ("01" is refused), while "a01" passes because
      // it is not all digits.
      if (!identifier_chars(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) {
        return error("not a semantic version: " + original);
      }
      version.pre_release.emplace_back(part);
    }
  }
  return version;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without pre-release ranks above one with it: 1.0.0 > 1.0.0-rc.1.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Neither identifier has a leading zero, so the shorter one is the smaller number ("9" <
      // "10"), and text order decides between equal lengths.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one: 1.0.0-1 < 1.0.0-alpha.
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // If all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha <
  // 1.0.0-alpha.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace quorrel::framework
