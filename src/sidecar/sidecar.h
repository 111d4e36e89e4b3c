#pragma once
// The local model server's life: the start at launch, the start on command,
// the probes of its health and status. The kill at exit is in run_event.h.
//
// The application keeps nothing of the server but the handle of the last
// child it started; it never restarts it and never collects its exit.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app_state/app_handle.h"
#include "app_state/sidecar_options.h"
#include "setup/setup_files.h"
#include "util/result.h"

namespace zelka {

inline constexpr std::string_view kSidecarNotFound = "Sidecar executable not found. Please download it from settings.";

// What start_sidecar did.
struct SidecarStart {
  // Something answered before a spawn: nothing was started or stored.
  bool already_running = false;
  // Otherwise: the new child and whether it answered 2xx after its wait.
  std::uint32_t pid = 0;
  bool healthy = false;
};

// The server's status as get_connection_status reports it.
struct ConnectionStatus {
  bool sidecar_running = false;
  std::string backend;
  bool model_loaded = false;
};

// Keys of the server's status body and of the answers below.
namespace sidecar_keys {
inline constexpr const char* kAlreadyRunning = "already_running";
inline constexpr const char* kStarted = "started";
inline constexpr const char* kHealthy = "healthy";
inline constexpr const char* kPid = "pid";
inline constexpr const char* kBackend = "backend";
inline constexpr const char* kModelLoaded = "model_loaded";
inline constexpr const char* kSidecarRunning = "sidecar_running";
}  // namespace sidecar_keys

// {"already_running": true, "started": true}, or {"healthy", "pid", "started": true}.
std::string start_json(const SidecarStart& start);
// {"backend", "sidecar_running": false}, or {"backend", "model_loaded", "sidecar_running": true}.
std::string status_json(const ConnectionStatus& status);

// Starts the server from the application data directory unless something
// already answers on its port. Blocks its thread for the wait after a spawn.
Result<SidecarStart> start_sidecar(AppHandle& app);

// Whether the server answers its health URL with 2xx, and what it serves.
// Fails only when no HTTP client can be made.
Result<ConnectionStatus> get_connection_status(const SidecarOptions& options);

// Reads a status body whatever its HTTP status: "backend" when it is a text,
// else "local"; "model_loaded" when it is a boolean, else false.
ConnectionStatus parse_status_body(std::string_view body);

// The body of the auto-start thread: starts the server when both setup files
// are in the directory (the working directory when it is empty), then checks
// its health once. Reports only through log lines.
void autostart_sidecar(const AppHandlePtr& app, const std::filesystem::path& data_dir);

// The path as a quoted text for a log line: double quote, backslash and
// control characters escaped, bytes that are not UTF-8 shown as \xNN.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace zelka
