/*
 * Looks up embedded assets by request path and decides whether a window may run a command.
 */
#include "quorrel/framework/config.hpp"

#include <algorithm>

namespace quorrel::framework {

// Drops any query or fragment, adds a missing leading slash and serves / as /index.html, then
// compares exactly against each entry in order. So about?x=1 finds /about, an empty path finds
// /index.html, and no match gives null.
const Asset* AssetTable::find(std::string_view request_path) const {
  const std::size_t cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  std::string path(request_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path == "/") path = "/index.html";
  for (const Asset& asset : entries) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

// True only when one single grant lists both the window and the command; with no grants, nothing
// is granted.
bool AppConfig::is_granted(std::string_view window, std::string_view command) const {
  return std::any_of(grants.begin(), grants.end(), [&](const Grant& grant) {
    const bool window_matches = std::find(grant.windows.begin(), grant.windows.end(), window) != grant.windows.end();
    return window_matches && std::find(grant.commands.begin(), grant.commands.end(), command) != grant.commands.end();
  });
}

}  // namespace quorrel::framework
