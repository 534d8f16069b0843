#pragma once
// The settings file's and the log's folders as the desktop framework resolves them.
#include "quorrel/settings/app_paths.hpp"
#include "quorrel/framework/app.hpp"

namespace quorrel {

class FrameworkAppPaths final : public AppPaths {
 public:
  explicit FrameworkAppPaths(framework::AppHandle app) : app_(std::move(app)) {}
  std::optional<std::filesystem::path> app_data_dir() const override;
  std::optional<std::filesystem::path> app_log_dir() const override;

 private:
  framework::AppHandle app_;
};

}  // namespace quorrel
