// Training-image sharing. Until the sharer and these bodies are part of this build the
// commands take the arguments they can and answer that they are not available.
#include "commands.hpp"
#include "quorrel/settings/settings_file.hpp"

namespace quorrel::commands {

CommandReply run_delete_shared_training(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  return reply_not_available(c);
}

CommandReply run_get_share_info(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  return reply_not_available(c);
}

CommandReply run_set_share_training(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto enabled = page_arg(c, "enabled", json::read_bool);
  if (!enabled) return argument_failure(enabled);
  return reply_not_available(c);
}

}  // namespace quorrel::commands
