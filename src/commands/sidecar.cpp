// The commands of the local model server: start it, and report whether it
// answers and what it serves.

#include <nlohmann/json.hpp>

#include "commands/table.h"
#include "sidecar/sidecar.h"

namespace zelka {

namespace {

namespace key {
constexpr const char* kAlreadyRunning = "already_running";
constexpr const char* kStarted = "started";
constexpr const char* kHealthy = "healthy";
constexpr const char* kPid = "pid";
constexpr const char* kBackend = "backend";
constexpr const char* kModelLoaded = "model_loaded";
constexpr const char* kSidecarRunning = "sidecar_running";
}  // namespace key

std::string start_json(const SidecarStart& start) {
  if (start.already_running) return to_json_text({{key::kAlreadyRunning, true}, {key::kStarted, true}});
  return to_json_text({{key::kHealthy, start.healthy}, {key::kPid, start.pid}, {key::kStarted, true}});
}

std::string status_json(const ConnectionStatus& status) {
  if (!status.sidecar_running) return to_json_text({{key::kBackend, status.backend}, {key::kSidecarRunning, false}});
  return to_json_text(
      {{key::kBackend, status.backend}, {key::kModelLoaded, status.model_loaded}, {key::kSidecarRunning, true}});
}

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
