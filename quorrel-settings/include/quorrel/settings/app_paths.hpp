#pragma once
// The folders the settings file and the log live in. The desktop framework's path resolver
// answers them in the program; tests point them at temporary folders. Each question is
// asked anew on every use, and either folder may be unknown.
#include <filesystem>
#include <optional>
#include <utility>

namespace quorrel {

class AppPaths {
 public:
  virtual ~AppPaths() = default;
  // The per-user application data folder (settings file, training images).
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  // The application's log folder.
  virtual std::optional<std::filesystem::path> app_log_dir() const = 0;
};

// Folders given once, for tests and tools.
class FixedAppPaths final : public AppPaths {
 public:
  FixedAppPaths(std::optional<std::filesystem::path> data_dir, std::optional<std::filesystem::path> log_dir)
      : data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)) {}
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  std::optional<std::filesystem::path> app_log_dir() const override { return log_dir_; }

 private:
  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::filesystem::path> log_dir_;
};

}  // namespace quorrel
