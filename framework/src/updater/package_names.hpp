#pragma once
// The names update downloads leave behind. A download's own name is ".quorrel-update-" and
// six letters or digits: on Linux that of the package file itself, followed by ".exe" or
// ".msi" where the installer needs the kind in the name; on Windows that of a folder of its
// own in the temporary folder, which holds the package as "quorrel-setup" and the kind's
// extension (a package file of the earlier layout lay in the temporary folder itself, named
// like the Linux ones).
// The checks work on the system's own form of a name (UTF-16 on Windows), which no
// conversion can fail on.
#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quorrel::framework::package_names {

inline constexpr std::string_view kPrefix = ".quorrel-update-";
inline constexpr std::size_t kUniquePart = 6;
inline constexpr std::string_view kInstallerStem = "quorrel-setup";

namespace detail {

template <class Char>
bool is_letter_or_digit(Char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <class Char>
bool equals_ascii(std::basic_string_view<Char> text, std::string_view ascii) {
  return std::equal(text.begin(), text.end(), ascii.begin(), ascii.end(),
                    [](Char a, char b) { return a == static_cast<Char>(b); });
}

template <class Char>
bool is_kind_extension(std::basic_string_view<Char> rest) {
  return rest.empty() || equals_ascii(rest, ".exe") || equals_ascii(rest, ".msi");
}

// Whether the name starts with a download's own name; `rest` is then what follows it.
template <class Char>
bool starts_with_download_name(std::basic_string_view<Char> name, std::basic_string_view<Char>& rest) {
  if (name.size() < kPrefix.size() + kUniquePart || !equals_ascii(name.substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  const auto unique = name.substr(kPrefix.size(), kUniquePart);
  if (!std::all_of(unique.begin(), unique.end(), is_letter_or_digit<Char>)) return false;
  rest = name.substr(kPrefix.size() + kUniquePart);
  return true;
}

}  // namespace detail

// A package file beside the program (Linux), or of the earlier layout (Windows).
template <class Char>
bool is_package_file_name(std::basic_string_view<Char> name) {
  std::basic_string_view<Char> rest;
  return detail::starts_with_download_name(name, rest) && detail::is_kind_extension(rest);
}

// A download's own folder (Windows).
template <class Char>
bool is_download_folder_name(std::basic_string_view<Char> name) {
  std::basic_string_view<Char> rest;
  return detail::starts_with_download_name(name, rest) && rest.empty();
}

// The package inside a download's own folder (Windows).
template <class Char>
bool is_installer_file_name(std::basic_string_view<Char> name) {
  return name.size() >= kInstallerStem.size() &&
         detail::equals_ascii(name.substr(0, kInstallerStem.size()), kInstallerStem) &&
         detail::is_kind_extension(name.substr(kInstallerStem.size()));
}

}  // namespace quorrel::framework::package_names
