#pragma once
// The program's commands, by family. Each handler reads its arguments in the
// order of its row, runs one body of core, and answers through the call.

#include <span>
#include <string_view>

#include "commands/call.h"

namespace zelka {

using CommandHandler = void (*)(const CallPtr& call);

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;
};

std::span<const CommandEntry> conversation_commands();
std::span<const CommandEntry> sidecar_commands();
std::span<const CommandEntry> setup_file_commands();
std::span<const CommandEntry> account_commands();

// Every command of the program, in one list.
std::span<const CommandEntry> all_commands();

}  // namespace zelka
