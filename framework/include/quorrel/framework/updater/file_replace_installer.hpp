#pragma once
// The Linux installer: the package is the program file itself. It was downloaded beside
// the program under a fresh private name; it is made executable, flushed and renamed over
// the program in one step, so the old program stays whole until the new one is complete.
// A folder that another user can write to is refused: whoever can write there could swap
// the file between the check and the start.
#include <filesystem>

#include "quorrel/framework/updater/updater.hpp"

namespace quorrel::framework {

class FileReplaceInstaller final : public PackageInstaller {
 public:
  explicit FileReplaceInstaller(std::filesystem::path program) : program_(std::move(program)) {}
  std::vector<std::string> targets() const override;
  Result<void> install(PackageFile& verified_package, const UpdateRelease& release) override;

 private:
  std::filesystem::path program_;
};

}  // namespace quorrel::framework
