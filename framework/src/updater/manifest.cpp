#include "quorrel/framework/updater/manifest.hpp"

#include <nlohmann/json.hpp>

namespace quorrel::framework {

namespace {

using nlohmann::json;

Result<std::string> required_text(const json& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  // An empty string counts as missing. where prefixes the message, for example "platforms.x: ".
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return error("update manifest: " + std::string(where) + "\"" + key + "\" is missing or not a text");
  }
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  // Null is treated like an absent key, while an empty string is accepted here.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return error(std::string("update manifest: \"") + key + "\" is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

Result<void> read_package(const json& object, std::string_view where, UpdateRelease& release) {
  auto url = required_text(object, "url", where);
  if (!url) return std::unexpected(url.error());
  // The url is checked before the signature is read, and release is written only when both are
  // valid.
  if (!url->starts_with("https://")) return error("update manifest: the package address is not https: " + *url);
  auto signature = required_text(object, "signature", where);
  if (!signature) return std::unexpected(signature.error());
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return {};
}

}  // namespace

Result<UpdateRelease> parse_manifest(std::string_view json_text, std::span<const std::string> targets) {
  // With exceptions off, malformed input yields a discarded value instead of throwing.
  json manifest = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded()) return error("update manifest: not valid JSON");
  if (!manifest.is_object()) return error("update manifest: not a JSON object");

  UpdateRelease release;
  auto version = required_text(manifest, "version", "");
  if (!version) return std::unexpected(version.error());
  release.version = std::move(*version);
  auto notes = optional_text(manifest, "notes");
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);
  auto pub_date = optional_text(manifest, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  release.pub_date = std::move(*pub_date);

  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return error("update manifest: \"platforms\" is not an object");
    // The caller's order sets priority: with targets {"a","b"} and both present, "a" wins.
    for (const std::string& target : targets) {
      auto entry = platforms->find(target);
      if (entry == platforms->end()) continue;
      // A missing target is skipped, but a present entry that is malformed ends the search with an
      // error instead of trying the next target.
      if (!entry->is_object()) return error("update manifest: the entry for " + target + " is not an object");
      if (auto read = read_package(*entry, "platforms." + target + ": ", release); !read) {
        return std::unexpected(read.error());
      }
      release.target = target;
      return release;
    }
    // With no matching target, the top-level package is used only if "url" exists; release.target
    // then stays unset.
    if (!manifest.contains("url")) return error("update manifest: no package for this platform");
  }
  if (auto read = read_package(manifest, "", release); !read) return std::unexpected(read.error());
  return release;
}

}  // namespace quorrel::framework
