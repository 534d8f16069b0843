// Sharing training pictures: switching it on and off, its status, and deleting what was sent.
#include "commands.hpp"
#include "quorrel/app/online/share_consent.hpp"
#include "quorrel/app/online/sharer.hpp"
#include "quorrel/app/shell/framework_paths.hpp"
#include "quorrel/settings/log.hpp"

namespace quorrel::commands {

CommandReply run_set_share_training(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto enabled = page_arg(c, "enabled", json::read_bool);
  if (!enabled) return argument_failure(enabled);
  Sharer* sharer = c.app.try_state<Sharer>();
  if (!*enabled && sharer != nullptr) sharer->withdraw_consent();
  auto saved = set_share_consent(FrameworkAppPaths(c.app), **settings, *enabled);
  // Switching on fails only when nothing was stored: then nothing may be sent.
  if (*enabled && !saved) return reply_outcome(saved);
  if (*enabled && sharer != nullptr) sharer->give_consent();
  log_line(*enabled ? "Bilder senden eingeschaltet (freiwillig)" : "Bilder senden ausgeschaltet");
  return reply_outcome(saved);
}

CommandReply run_get_share_info(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto sharer = state_arg<Sharer>(c, "sharer");
  if (!sharer) return argument_failure(sharer);
  return reply_json_text(serialize_share_info(share_info(**settings, (*sharer)->status())));
}

CommandReply run_delete_shared_training(const CommandCall& c) {
  auto settings = state_arg<SharedSettings>(c);
  if (!settings) return argument_failure(settings);
  auto sharer = state_arg<Sharer>(c, "sharer");
  if (!sharer) return argument_failure(sharer);
  const std::optional<std::string> install_id = (*settings)->clone().installId;
  // Withdrawn before anything is sent, and waited for: no picture can reach the service
  // after the deletion.
  (*sharer)->withdraw_consent();
  // The withdrawal holds in memory even when it cannot be saved; an unwritable settings
  // folder must not keep anyone's pictures on the service.
  const auto cleared = clear_share_consent(FrameworkAppPaths(c.app), **settings);
  if (install_id) {
    if (auto deleted = delete_training_images((*sharer)->service(), *install_id); !deleted) {
      return reply_error("Löschen fehlgeschlagen: " + deleted.error());
    }
  }
  (*sharer)->status().reset();
  log_line("Gesendete Bilder auf dem Server gelöscht");
  if (!cleared) return reply_error("Bilder gelöscht, aber die Einstellung konnte nicht gespeichert werden");
  return reply_null();
}

}  // namespace quorrel::commands
