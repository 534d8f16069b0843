/*
 * Clears away the package files of update downloads left in a folder. It lists the folder's
 * entries and keeps each whose name is the prefix, six ASCII letters or digits, and then nothing,
 * ".exe" or ".msi". Each match goes to remove_unused_package_file, which decides whether it may
 * go. Names are checked in the system's native character type, so no conversion is needed and none
 * can fail.
 */
#include <algorithm>
#include <string_view>
#include <system_error>

#include "quorrel/framework/updater/package_file.hpp"
#include "package_file_removal.hpp"

namespace quorrel::framework {

namespace {

constexpr std::string_view kPrefix = ".quorrel-update-";
constexpr std::size_t kUniquePart = 6;

template <class Char>
bool is_letter_or_digit(Char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <class Char>
bool equals_ascii(std::basic_string_view<Char> text, std::string_view ascii) {
  return std::equal(text.begin(), text.end(), ascii.begin(), ascii.end(),
                    [](Char a, char b) { return a == static_cast<Char>(b); });
}

// Works on the system's own form of the name (UTF-16 on Windows), which no conversion can fail on.
template <class Char>
bool is_package_name(std::basic_string_view<Char> name) {
  // The size check keeps the loop below in range: ".quorrel-update-ab" has 18 characters, fewer
  // than 16 + 6 = 22, so it is refused before name[i] is read.
  if (name.size() < kPrefix.size() + kUniquePart || !equals_ascii(name.substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  name.remove_prefix(kPrefix.size());
  for (std::size_t i = 0; i < kUniquePart; ++i) {
    if (!is_letter_or_digit(name[i])) return false;
  }
  name.remove_prefix(kUniquePart);
  return name.empty() || equals_ascii(name, ".exe") || equals_ascii(name, ".msi");
}

}  // namespace

bool is_package_file_name(std::string_view name) { return is_package_name(name); }

void remove_package_leftovers(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code failed;
  // The first error from opening or advancing ends the walk; entries already handled stay handled,
  // and the rest are left.
  for (std::filesystem::directory_iterator entry(folder, failed), end; !failed && entry != end;
       entry.increment(failed)) {
    const auto name = entry->path().filename();
    if (is_package_name(std::basic_string_view(name.native()))) remove_unused_package_file(entry->path());
  }
}

}  // namespace quorrel::framework
