// The commands of the local model server: start it, and report whether it
// answers and what it serves.

#include <nlohmann/json.hpp>

#include "commands/table.h"
#include "runtime/sidecar.h"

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

nlohmann::json start_json(const SidecarStart& start) {
  if (start.already_running) return {{key::kAlreadyRunning, true}, {key::kStarted, true}};
  return {{key::kHealthy, start.healthy}, {key::kPid, start.pid}, {key::kStarted, true}};
}

nlohmann::json status_json(const ConnectionStatus& status) {
  if (!status.sidecar_running) return {{key::kBackend, status.backend}, {key::kSidecarRunning, false}};
  return {{key::kBackend, status.backend}, {key::kModelLoaded, status.model_loaded}, {key::kSidecarRunning, true}};
}

void start_sidecar_command(const CallPtr& call) {
  auto started = start_sidecar(call->app());
  if (!started) return call->fail(started.error());
  call->ok(start_json(*started));
}

void get_connection_status_command(const CallPtr& call) {
  auto status = get_connection_status(call->app().sidecar_options());
  if (!status) return call->fail(status.error());
  call->ok(status_json(*status));
}

constexpr CommandEntry kCommands[] = {
    {"get_connection_status", get_connection_status_command},
    {"start_sidecar", start_sidecar_command},
};

}  // namespace

std::span<const CommandEntry> sidecar_commands() { return kCommands; }

}  // namespace zelka
