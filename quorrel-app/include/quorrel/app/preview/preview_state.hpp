#pragma once
// The state shared by the engine and the preview commands. For now its four flags; the
// preview frame slot, the texts and the engine-request channel join it with the preview.
#include <atomic>
#include <memory>

namespace quorrel {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct PreviewState {
  SharedFlag preview_active = std::make_shared<std::atomic<bool>>(false);
  SharedFlag reopen_camera = std::make_shared<std::atomic<bool>>(false);
  SharedFlag camera_running = std::make_shared<std::atomic<bool>>(false);
  SharedFlag vcam_in_use = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorrel
