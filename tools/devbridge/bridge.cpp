#include "bridge.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdio>
#include <future>
#include <thread>

#include "commands/dispatcher.h"
#include "commands/ipc_message.h"
#include "runtime/run_event.h"
#include "runtime/setup.h"
#include "shell/assets/serving.h"
#include "shell/bundle/builtin_rules.h"
#include "shell/bundle/origin.h"
#include "test_hooks.h"

namespace zelka::devbridge {

namespace {

using nlohmann::json;

constexpr const char* kJsonType = "application/json";
constexpr const char* kEventStreamType = "text/event-stream";
constexpr std::string_view kSetupStatusCommand = "get_setup_status";

// A pasted image travels as megabytes of base64 inside one call.
constexpr std::size_t kMaxIpcBody = 64u * 1024u * 1024u;
// Each event stream holds one connection thread for its whole life, and a
// page makes several calls at once besides; a slow command (a model server
// start waits seconds) must not hold up the others.
constexpr std::size_t kConnectionThreads = 32;
// How often an idle event stream writes a comment, which is how a client that
// has gone away is noticed and its stream ended.
constexpr std::chrono::milliseconds kKeepAliveEvery{2000};

void log_line(const std::string& text) {
  const std::string line = "[devbridge] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool is_loopback_address(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string refusal(std::string_view why) {
  return answer_envelope(CommandAnswer::error(fmt::format("refused by the dev bridge: {}", why)));
}

}  // namespace

Result<std::unique_ptr<Bridge>> Bridge::create(const Options& options) {
  auto bundle = bundle::load_embedded_bundle();
  if (!bundle) return std::move(bundle).take_error();
  std::optional<std::string> test_hooks;
  if (!options.serve_hooks.empty()) {
    auto hooks = load_test_hooks(options.serve_hooks);
    if (!hooks) return std::move(hooks).take_error();
    test_hooks = std::move(*hooks);
  }
  std::unique_ptr<Bridge> bridge(new Bridge(options, std::move(*bundle), std::move(test_hooks)));
  if (auto ready = setup_app(bridge->app_); !ready) return std::move(ready).take_error();
  return bridge;
}

Bridge::Bridge(const Options& options, bundle::Bundle bundle, std::optional<std::string> test_hooks)
    : options_(options),
      bundle_(std::move(bundle)),
      assets_(assets::AssetStore::embedded()),
      test_hooks_(std::move(test_hooks)) {
  // The page stands in the window the configuration names first ("main"),
  // and its permissions are that window's.
  window_label_ = bundle_.config.windows.empty() ? std::string("main") : bundle_.config.windows.front().label;

  CoreAppOptions core;
  core.api_key = api_key_from_environment();
  core.event_sink = [events = events_](std::string_view event, std::string payload_json) {
    if (!events->publish(event, payload_json)) log_line("dropped an event with an unusable name");
  };
  core.data_dir_resolver = [dir = options_.data_dir]() -> Result<std::filesystem::path> { return dir; };
  core.downloads.base_url = options_.download_base;
  core.downloads.sidecar_sha256 = options_.sidecar_sha256;
  app_ = std::make_shared<CoreApp>(std::move(core));

  server_.new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
  server_.set_payload_max_length(kMaxIpcBody);
  add_routes();
}

Bridge::~Bridge() { stop(); }

Result<int> Bridge::bind() {
  const std::string host(kListenHost);
  const int port = options_.port == 0 ? server_.bind_to_any_port(host)
                                      : (server_.bind_to_port(host, options_.port) ? options_.port : -1);
  if (port <= 0) return make_error(fmt::format("cannot listen on {}:{}", kListenHost, options_.port));
  port_ = port;
  return port;
}

bool Bridge::serve() { return server_.listen_after_bind(); }

void Bridge::stop() {
  events_->close();
  server_.stop();
}

void Bridge::exit_event() { handle_run_event(*app_, RunEvent::kExit); }

bool Bridge::allowed_request(const httplib::Request& req) const {
  if (!is_loopback_address(req.remote_addr)) return false;
  // A page of some web site in the same browser may also reach loopback:
  // only requests addressed to this bridge by its own name, and from its own
  // pages when they say where they come from, are answered.
  const std::string host = req.get_header_value("Host");
  const std::string own[] = {fmt::format("127.0.0.1:{}", port_), fmt::format("localhost:{}", port_)};
  if (host != own[0] && host != own[1]) return false;
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (origin != "http://" + own[0] && origin != "http://" + own[1]) return false;
  }
  return true;
}

void Bridge::add_routes() {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (allowed_request(req)) return httplib::Server::HandlerResponse::Unhandled;
    log_line(fmt::format("refused {} {} from {}", req.method, req.path, req.remote_addr));
    res.status = 403;
    res.set_content(refusal("only loopback requests addressed to the bridge itself are answered"), kJsonType);
    return httplib::Server::HandlerResponse::Handled;
  });

  server_.Post("/ipc", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_content(answer_ipc(req.body), kJsonType);
  });

  server_.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    // Following starts here, before the head goes out: a page that has seen
    // the stream open misses no event emitted after that. The follower lives
    // as long as the provider, which goes with the response however the
    // stream ends (client gone, bridge stopping), and its queue with it.
    std::shared_ptr<EventHub::Follower> follower = events_->follow();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        kEventStreamType,
        [follower](std::size_t, httplib::DataSink& sink) {
          const EventHub::Follower::Next next = follower->next(kKeepAliveEvery);
          switch (next.status) {
            case EventHub::Follower::Status::kFrame:
              return sink.write(next.frame.data(), next.frame.size());
            case EventHub::Follower::Status::kIdle:
              return sink.write(kKeepAliveFrame.data(), kKeepAliveFrame.size());
            case EventHub::Follower::Status::kEnded:
              sink.done();
              return true;
          }
          return false;
        });
  });

  if (test_hooks_) {
    server_.Get(std::string(kTestHooksPath), [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(*test_hooks_, "text/javascript");
    });
  }

  // Everything else is the embedded interface, by the window's own rules.
  // The raw target, not the decoded path: the rules decode it themselves.
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    auto served = assets_.serve(req.target);
    if (!served) {
      res.status = 404;
      return;
    }
    std::string_view bytes = served->view();
    std::string with_hooks;
    if (test_hooks_ && served->content_type.starts_with("text/html")) {
      with_hooks = with_test_hooks_tag(bytes);
      bytes = with_hooks;
    }
    res.set_content(bytes.data(), bytes.size(), std::string(served->content_type).c_str());
    // The page's own origin, under whichever of the bridge's names it was
    // opened (the pre-routing check let only those through).
    res.set_header(std::string(assets::kAllowOriginHeader).c_str(), "http://" + req.get_header_value("Host"));
  });
}

std::string Bridge::answer_ipc(const std::string& body) {
  IpcMessage message = IpcMessage::parse(body);
  if (!message.error.empty()) return answer_envelope(CommandAnswer::error(message.error));

  if (is_builtin_name(message.cmd)) {
    std::string answer = answer_builtin(message.cmd, message.args);
    log_line(fmt::format("{} {}", message.cmd, answer.starts_with("{\"ok\"") ? "ok" : "err"));
    return answer;
  }

  if (message.cmd == kSetupStatusCommand && options_.setup_status_delay.count() > 0 &&
      !setup_status_held_.exchange(true)) {
    // Test-only: the page's checking screen lasts as long as its first check.
    std::this_thread::sleep_for(options_.setup_status_delay);
  }

  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  std::future<CommandAnswer> future = promise->get_future();
  const bool taken = invoke_command(app_, message.cmd, std::move(message.args),
                                    [promise](CommandAnswer answer) { promise->set_value(std::move(answer)); });
  // Every call the dispatcher takes is answered exactly once, so this wait ends.
  const CommandAnswer answer = taken ? future.get() : CommandAnswer::error(unknown_command_text(message.cmd));
  log_line(fmt::format("{} {}", message.cmd, answer.ok ? "ok" : "err"));
  return answer_envelope(answer);
}

std::string Bridge::answer_builtin(const std::string& cmd, const json& args) {
  // The same check as the window's, for the same window and a page of the
  // embedded interface.
  if (auto allowed = bundle_.permissions.check(cmd, window_label_, bundle::PageOrigin::Local); !allowed) {
    return answer_envelope(CommandAnswer::error(allowed.error()));
  }
  if (cmd == "event:listen") {
    auto event = bundle::builtin_event_arg(args, cmd);
    if (!event) return answer_envelope(CommandAnswer::error(event.error()));
    std::lock_guard lock(listeners_mutex_);
    const std::uint32_t id = next_listener_id_++;
    listeners_[*event].insert(id);
    return answer_envelope(CommandAnswer::value(json(id).dump()));
  }
  if (cmd == "event:unlisten") {
    auto event = bundle::builtin_event_arg(args, cmd);
    if (!event) return answer_envelope(CommandAnswer::error(event.error()));
    auto id = bundle::builtin_listener_id_arg(args, cmd);
    if (!id) return answer_envelope(CommandAnswer::error(id.error()));
    std::lock_guard lock(listeners_mutex_);
    if (auto it = listeners_.find(*event); it != listeners_.end()) {
      it->second.erase(*id);
      if (it->second.empty()) listeners_.erase(it);
    }
    return answer_envelope(CommandAnswer::value("null"));
  }
  // Granted but with no window here to act on.
  return answer_envelope(CommandAnswer::error(bundle::unsupported_text(cmd)));
}

}  // namespace zelka::devbridge
