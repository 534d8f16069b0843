/*
 * Passes the framework's application data and log folders through for this app handle, answering
 * no folder wherever the framework gives none.
 */
#include "quorrel/app/shell/framework_paths.hpp"

namespace quorrel {

std::optional<std::filesystem::path> FrameworkAppPaths::app_data_dir() const {
  auto dir = app_.path().app_data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::optional<std::filesystem::path> FrameworkAppPaths::app_log_dir() const {
  auto dir = app_.path().app_log_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

}  // namespace quorrel
