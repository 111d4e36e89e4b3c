#include "sidecar/sidecar.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "sidecar/process.h"
#include "util/json_answer.h"
#include "util/utf8.h"

namespace zelka {

namespace {

constexpr std::string_view kLogPrefix = "[zelka-desktop] ";
constexpr std::string_view kSkipAutostart = "Model or sidecar not found, skipping auto-start";
constexpr std::string_view kAppDataDirFailed = "Failed to get app data dir: {}";
constexpr std::string_view kStartFailed = "Failed to start sidecar: {}";
constexpr std::string_view kDefaultBackend = "local";

// Only whether the system can describe the path matters: a directory or a
// file without execute permission passes here and fails at the spawn.
bool has_metadata(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

net::Request get(std::string url) { return net::Request{.method = net::Method::kGet, .url = std::move(url)}; }

bool is_success(int status) { return status >= 200 && status <= 299; }

// The status of the health URL's answer. Only its head is waited for: the
// body is never read, so a server that sends a head and then stalls answers
// at once (the stream is dropped, which closes the connection).
Result<int> health_status(const net::HttpClient& client, const SidecarOptions& options) {
  ZELKA_TRY(auto response, client.open(get(options.health_url())));
  return response.head().status;
}

// A client of its own per probe, so nothing of an earlier connection carries over.
Result<int> probe_health(const SidecarOptions& options, std::chrono::milliseconds timeout) {
  ZELKA_TRY(auto client, net::HttpClient::create(net::ClientOptions{.total_timeout = timeout}));
  return health_status(client, options);
}

void log_line(const SidecarOptions& options, std::string_view text) {
  std::string line;
  line.reserve(kLogPrefix.size() + text.size());
  line.append(kLogPrefix).append(text);
  options.write_log(line);
}

}  // namespace

std::string quoted_path(const std::filesystem::path& path) {
  std::string_view rest = path.native();
  std::string out = "\"";
  while (!rest.empty()) {
    char32_t cp = 0;
    const std::size_t length = utf8::sequence_length(rest, cp);
    if (length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(rest.front()));
      rest.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        // The other C0 and C1 controls and DEL: a path must not be able to
        // break the log line or send terminal commands.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(rest.substr(0, length));
        }
    }
    rest.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

Result<SidecarStart> start_sidecar(AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return make_error(fmt::format(kAppDataDirFailed, dir.error()));
  const std::filesystem::path executable = *dir / kSidecarFileName;
  if (!has_metadata(executable)) return make_error(std::string(kSidecarNotFound));

  const SidecarOptions& options = app.sidecar_options();
  // Before a spawn any answer at all means that something holds the port;
  // a second server could not listen there anyway.
  if (probe_health(options, options.probe_before_spawn_timeout)) return SidecarStart{.already_running = true};

  auto child = spawn_background(executable);
  if (!child) return make_error(fmt::format(kStartFailed, child.error()));
  {
    ZELKA_TRY(auto held, app.state().sidecar_process.lock());
    // A child held before is released: it keeps running and is not killed at exit.
    *held = *child;
  }

  options.wait(options.wait_after_spawn);
  auto health = probe_health(options, options.request_timeout);
  return SidecarStart{.pid = child->id(), .healthy = health && is_success(*health)};
}

ConnectionStatus parse_status_body(std::string_view body) {
  ConnectionStatus status{.sidecar_running = true, .backend = std::string(kDefaultBackend), .model_loaded = false};
  const auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return status;
  if (auto it = parsed.find(sidecar_keys::kBackend); it != parsed.end() && it->is_string()) {
    status.backend = it->get<std::string>();
  }
  if (auto it = parsed.find(sidecar_keys::kModelLoaded); it != parsed.end() && it->is_boolean()) {
    status.model_loaded = it->get<bool>();
  }
  return status;
}

Result<ConnectionStatus> get_connection_status(const SidecarOptions& options) {
  ZELKA_TRY(auto client, net::HttpClient::create(net::ClientOptions{.total_timeout = options.request_timeout}));

  auto health = health_status(client, options);
  if (!health || !is_success(*health)) {
    return ConnectionStatus{.sidecar_running = false, .backend = "offline", .model_loaded = false};
  }
  // The status's code is not looked at: a 500 with a readable body still tells.
  auto answer = client.send(get(options.status_url()));
  // A failed request tells as much as a body that does not parse.
  return parse_status_body(answer ? std::string_view(answer->body) : std::string_view());
}

void autostart_sidecar(const AppHandlePtr& app, const std::filesystem::path& data_dir) {
  const SidecarOptions& options = app->sidecar_options();
  // With an empty directory both names are relative: the checks look in the
  // working directory and the spawn finds the bare name through PATH.
  const std::filesystem::path model = data_dir / kModelFileName;
  const std::filesystem::path executable = data_dir / kSidecarFileName;
  if (!has_metadata(model) || !has_metadata(executable)) {
    log_line(options, kSkipAutostart);
    return;
  }

  log_line(options, fmt::format("Starting sidecar: {}", quoted_path(executable)));
  auto child = spawn_background(executable);
  if (!child) {
    log_line(options, fmt::format(kStartFailed, child.error()));
    return;
  }
  log_line(options, fmt::format("Sidecar started (PID {})", child->id()));
  {
    auto held = app->state().sidecar_process.lock();
    // Nothing fails while holding this lock, so it is never poisoned; if it
    // were, the child would simply run unheld.
    if (held) **held = *child;
  }

  options.wait(options.wait_after_spawn);
  auto client = net::HttpClient::create(net::ClientOptions{.total_timeout = options.request_timeout});
  if (!client) return;
  auto health = health_status(*client, options);
  if (!health) return;
  log_line(options, fmt::format("Sidecar health: {}", is_success(*health) ? "OK" : "FAILED"));
}

std::string start_json(const SidecarStart& start) {
  using namespace sidecar_keys;
  if (start.already_running) return to_json_text({{kAlreadyRunning, true}, {kStarted, true}});
  return to_json_text({{kHealthy, start.healthy}, {kPid, start.pid}, {kStarted, true}});
}

std::string status_json(const ConnectionStatus& status) {
  using namespace sidecar_keys;
  if (!status.sidecar_running) return to_json_text({{kBackend, status.backend}, {kSidecarRunning, false}});
  return to_json_text({{kBackend, status.backend}, {kModelLoaded, status.model_loaded}, {kSidecarRunning, true}});
}

}  // namespace zelka
