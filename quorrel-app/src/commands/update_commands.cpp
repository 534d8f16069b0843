// Update checks and installation, as the settings page asks for them.
#include "commands.hpp"
#include "quorrel/app/online/updates.hpp"

namespace quorrel::commands {

// Each runner first checks that UpdateState is managed and answers with the argument failure if it
// is not. Here the check only gates the call, which works from c.app.
CommandReply run_check_for_updates(const CommandCall& c) {
  if (auto state = state_arg<UpdateState>(c); !state) return argument_failure(state);
  return reply_json_text(serialize_update_status(check_for_updates(c.app)));
}

CommandReply run_get_update_status(const CommandCall& c) {
  if (auto state = state_arg<UpdateState>(c); !state) return argument_failure(state);
  return reply_json_text(serialize_update_status(update_status(c.app)));
}

CommandReply run_get_pending_update(const CommandCall& c) {
  auto state = state_arg<UpdateState>(c);
  if (!state) return argument_failure(state);
  return reply_json_text(serialize_update_info(pending_update(**state)));
}

// The restart callback captures app by reference. install_update decides whether and when to call
// it, and its result becomes the reply.
CommandReply run_install_update(const CommandCall& c) {
  if (auto state = state_arg<UpdateState>(c); !state) return argument_failure(state);
  const framework::AppHandle& app = c.app;
  return reply_outcome(install_update(app, [&app] { app.restart(); }));
}

}  // namespace quorrel::commands
