// Update checks and installation. Until the update state and these bodies are part of this
// build the commands answer that they are not available; they take no page arguments.
#include "commands.hpp"

namespace quorrel::commands {

CommandReply run_check_for_updates(const CommandCall& c) { return reply_not_available(c); }
CommandReply run_get_pending_update(const CommandCall& c) { return reply_not_available(c); }
CommandReply run_get_update_status(const CommandCall& c) { return reply_not_available(c); }
CommandReply run_install_update(const CommandCall& c) { return reply_not_available(c); }

}  // namespace quorrel::commands
