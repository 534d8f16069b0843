// Registration of the virtual camera: the status check reads the class registry and the
// file system anew on every call; the registration blocks its task for the elevated run.
#include "commands.hpp"
#include "quorrel/app/shell/vcam_setup.hpp"

namespace quorrel::commands {

CommandReply run_register_vcam(const CommandCall& c) {
  VcamSetup& setup = vcam_setup(c.app);
  const auto library = installed_vcam_library(c.app);
  if (auto registered = setup.register_library(library); !registered) return reply_error(registered.error());
  return reply_json(is_vcam_registered(library, setup.registry()));
}

bool vcam_registered(const framework::AppHandle& app) {
  return is_vcam_registered(installed_vcam_library(app), vcam_setup(app).registry());
}

}  // namespace quorrel::commands
