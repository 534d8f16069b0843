// The background picture and the training folder. Until their bodies are part of this
// build the commands take their arguments and answer that they are not available.
#include "commands.hpp"
#include "quorrel/settings/settings_file.hpp"

namespace quorrel::commands {

CommandReply run_get_background_thumbnail(const CommandCall& c) { return reply_not_available(c); }

CommandReply run_pick_background_image(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  return reply_not_available(c);
}

CommandReply run_use_saved_background_image(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  return reply_not_available(c);
}

CommandReply run_get_training_info(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  return reply_not_available(c);
}

}  // namespace quorrel::commands
