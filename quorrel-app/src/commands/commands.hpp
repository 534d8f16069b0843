#pragma once
// The command runners of the table, one group per file: each takes its context and page
// arguments in the table's order, runs the body and converts the result.
#include "command_args.hpp"

namespace quorrel::commands {

// settings_commands.cpp
CommandReply run_get_settings(const CommandCall& c);
CommandReply run_set_autostart(const CommandCall& c);
CommandReply run_set_background(const CommandCall& c);
CommandReply run_set_camera(const CommandCall& c);
CommandReply run_set_camera_format(const CommandCall& c);
CommandReply run_set_collect_training(const CommandCall& c);
CommandReply run_set_engine(const CommandCall& c);
CommandReply run_set_max_distance(const CommandCall& c);
CommandReply run_set_orientation(const CommandCall& c);
CommandReply run_set_other_people(const CommandCall& c);
CommandReply run_set_show_mask(const CommandCall& c);
CommandReply run_set_subject(const CommandCall& c);

// preview_commands.cpp
CommandReply run_start_preview(const CommandCall& c);
CommandReply run_stop_preview(const CommandCall& c);
CommandReply run_get_preview_frame(const CommandCall& c);
CommandReply run_get_engine_note(const CommandCall& c);
CommandReply run_get_vcam_status(const CommandCall& c);
CommandReply run_get_camera_info(const CommandCall& c);
CommandReply run_list_cameras(const CommandCall& c);
CommandReply run_get_unified_available(const CommandCall& c);

// background_commands.cpp
CommandReply run_get_background_thumbnail(const CommandCall& c);
CommandReply run_pick_background_image(const CommandCall& c);
CommandReply run_use_saved_background_image(const CommandCall& c);
CommandReply run_get_training_info(const CommandCall& c);

// vcam_commands.cpp
CommandReply run_register_vcam(const CommandCall& c);
// Whether the virtual camera's class is registered to this installation's library.
bool vcam_registered(const framework::AppHandle& app);

// update_commands.cpp
CommandReply run_check_for_updates(const CommandCall& c);
CommandReply run_get_pending_update(const CommandCall& c);
CommandReply run_get_update_status(const CommandCall& c);
CommandReply run_install_update(const CommandCall& c);

// share_commands.cpp
CommandReply run_delete_shared_training(const CommandCall& c);
CommandReply run_get_share_info(const CommandCall& c);
CommandReply run_set_share_training(const CommandCall& c);

}  // namespace quorrel::commands
