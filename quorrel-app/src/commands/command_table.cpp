/*
 * Maps each command name from the page to its runner, and to whether it answers inline or in a
 * spawned task. Names are grouped by length at compile time, so find_command compares only names
 * as long as the one asked for. invoke_dispatch runs Sync entries on the calling thread and moves
 * Async calls into a task. An unknown name returns false and leaves the call untouched.
 */
#include "quorrel/app/commands/command_table.hpp"

#include <algorithm>
#include <array>

#include "commands.hpp"

namespace quorrel {
namespace {

using enum CommandMode;

// The static_asserts below check that the names are in strict order and that there are exactly 11
// Sync entries; bucket slots hold indices into this array as uint8_t.
constexpr std::array<CommandEntry, 32> kCommands = {{
    {"check_for_updates", Async, commands::run_check_for_updates},
    {"delete_shared_training", Async, commands::run_delete_shared_training},
    {"get_background_thumbnail", Async, commands::run_get_background_thumbnail},
    {"get_camera_info", Async, commands::run_get_camera_info},
    {"get_engine_note", Async, commands::run_get_engine_note},
    {"get_pending_update", Sync, commands::run_get_pending_update},
    {"get_preview_frame", Async, commands::run_get_preview_frame},
    {"get_settings", Sync, commands::run_get_settings},
    {"get_share_info", Async, commands::run_get_share_info},
    {"get_training_info", Async, commands::run_get_training_info},
    {"get_unified_available", Async, commands::run_get_unified_available},
    {"get_update_status", Sync, commands::run_get_update_status},
    {"get_vcam_status", Async, commands::run_get_vcam_status},
    {"install_update", Async, commands::run_install_update},
    {"list_cameras", Async, commands::run_list_cameras},
    {"pick_background_image", Async, commands::run_pick_background_image},
    {"register_vcam", Async, commands::run_register_vcam},
    {"set_autostart", Sync, commands::run_set_autostart},
    {"set_background", Sync, commands::run_set_background},
    {"set_camera", Sync, commands::run_set_camera},
    {"set_camera_format", Sync, commands::run_set_camera_format},
    {"set_collect_training", Async, commands::run_set_collect_training},
    {"set_engine", Sync, commands::run_set_engine},
    {"set_max_distance", Sync, commands::run_set_max_distance},
    {"set_orientation", Sync, commands::run_set_orientation},
    {"set_other_people", Async, commands::run_set_other_people},
    {"set_share_training", Async, commands::run_set_share_training},
    {"set_show_mask", Async, commands::run_set_show_mask},
    {"set_subject", Sync, commands::run_set_subject},
    {"start_preview", Async, commands::run_start_preview},
    {"stop_preview", Async, commands::run_stop_preview},
    {"use_saved_background_image", Async, commands::run_use_saved_background_image},
}};

// The names are 10 to 26 bytes long and at most five share a length, so a lookup is one
// index by length and at most five comparisons of equally long byte strings.
constexpr std::size_t kLongestName = 26;
constexpr std::size_t kMostOfOneLength = 5;

// Indices into kCommands of the names of one length; only the first count slots are filled.
struct LengthBucket {
  std::array<uint8_t, kMostOfOneLength> entries{};
  std::size_t count = 0;
};

// Each entry's index goes into the bucket of its name length, so kLongestName and kMostOfOneLength
// must cover every name in the table.
constexpr std::array<LengthBucket, kLongestName + 1> make_buckets() {
  std::array<LengthBucket, kLongestName + 1> buckets{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    LengthBucket& bucket = buckets[kCommands[i].name.size()];
    bucket.entries[bucket.count++] = static_cast<uint8_t>(i);
  }
  return buckets;
}

constexpr auto kBuckets = make_buckets();

// Each name must be strictly greater than the one before it, which also rules out duplicate names.
constexpr bool names_sorted() {
  for (std::size_t i = 1; i < kCommands.size(); ++i) {
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
static_assert(names_sorted());
static_assert(std::count_if(kCommands.begin(), kCommands.end(), [](const CommandEntry& e) { return e.mode == Sync; }) == 11);

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

// Example: "set_camera" has 10 bytes, so only bucket 10 is scanned. Every name in a bucket is as
// long as the name asked for, so std::equal over that range is a full comparison. Names over 26
// bytes return null before any indexing, and an empty name meets the empty bucket 0.
const CommandEntry* find_command(std::string_view name) {
  if (name.size() > kLongestName) return nullptr;
  const LengthBucket& bucket = kBuckets[name.size()];
  for (std::size_t i = 0; i < bucket.count; ++i) {
    const CommandEntry& entry = kCommands[bucket.entries[i]];
    if (std::equal(name.begin(), name.end(), entry.name.begin())) return &entry;
  }
  return nullptr;
}

// True means the command was found and then answered or started, not that it succeeded.
bool invoke_dispatch(framework::AppHandle& app, framework::Invoke& call) {
  const CommandEntry* entry = find_command(call.command);
  if (entry == nullptr) return false;
  if (entry->mode == Sync) {
    call.resolver.respond(entry->run(CommandCall{app, call}));
    return true;
  }
  // Detached: nothing waits for the task; its reply settles the page's call. A task the
  // runtime refuses is dropped unrun, so the refusal is answered through a copy kept here.
  const framework::InvokeResolver resolver = call.resolver;
  // The call is moved into the task, so from here only the resolver copy above can still answer
  // it; app is captured by copy.
  auto started = app.spawn([app, entry, task_call = std::move(call)] {
    task_call.resolver.respond(entry->run(CommandCall{app, task_call}));
  });
  if (!started) resolver.reject("Befehl konnte nicht gestartet werden: " + started.error());
  return true;
}

}  // namespace quorrel
