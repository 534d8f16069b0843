// Registration of the virtual camera. Until its body is part of this build the command
// answers that it is not available and the camera counts as not registered.
#include "commands.hpp"

namespace quorrel::commands {

CommandReply run_register_vcam(const CommandCall& c) { return reply_not_available(c); }

// Nothing registers the virtual camera in this build yet.
bool vcam_registered(const framework::AppHandle& app) {
  (void)app;
  return false;
}

}  // namespace quorrel::commands
