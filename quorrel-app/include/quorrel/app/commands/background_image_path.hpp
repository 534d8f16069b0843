#pragma once
#include <filesystem>

#include "quorrel/core/result.hpp"
#include "quorrel/framework/app.hpp"

namespace quorrel {

// The one stored background picture: "backgrounds/background.png" in the application data
// folder; the framework's error text when that folder cannot be determined.
Result<std::filesystem::path> background_image_path(const framework::AppHandle& app);

}  // namespace quorrel
