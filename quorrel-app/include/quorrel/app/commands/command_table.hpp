#pragma once
// The commands the settings page calls by name. The table is fixed at build time: each
// entry runs either on the calling thread (short bodies: a lock, the settings file, the
// start entry) or as a detached task of the task runtime (everything that may wait).
#include <optional>
#include <span>
#include <string_view>

#include "quorrel/framework/app.hpp"

namespace quorrel {

enum class CommandMode { Sync, Async };

// One call as a command body sees it: the application and the call with its payload.
struct CommandCall {
  const framework::AppHandle& app;
  const framework::Invoke& call;
};

using CommandReply = framework::InvokeResponse;
// Takes the arguments, runs the body and converts its result.
using CommandRun = CommandReply (*)(const CommandCall& call);

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandRun run;
};

// All 32 commands, in ascending order of their names.
std::span<const CommandEntry> command_table();

// The entry of exactly this name (letter case counts), or null. Allocates nothing.
const CommandEntry* find_command(std::string_view name);

// Answers whether the command is one of the table's. When it is, the command answers the
// call: a synchronous one before this returns, an asynchronous one later from its task
// (the call is moved into the task). An unknown name leaves the call untouched.
bool invoke_dispatch(framework::AppHandle& app, framework::Invoke& call);

}  // namespace quorrel
