// The commands of the local model server: start it, and report whether it
// answers and what it serves.

#include "sidecar/sidecar.h"
#include "commands/table.h"

namespace zelka {

namespace {

void start_sidecar_command(const CallPtr& call) { call->answer(start_sidecar(call->app()), start_json); }

void get_connection_status_command(const CallPtr& call) {
  call->answer(get_connection_status(call->app().sidecar_options()), status_json);
}

constexpr CommandEntry kCommands[] = {
    {"get_connection_status", get_connection_status_command},
    {"start_sidecar", start_sidecar_command},
};

}  // namespace

std::span<const CommandEntry> sidecar_commands() { return kCommands; }

}  // namespace zelka
