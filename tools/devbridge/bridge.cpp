#include "bridge.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "app_core/core_app.h"
#include "app_core/run_event.h"
#include "app_core/startup.h"
#include "assets/serving.h"
#include "commands/commands.h"
#include "ipc/builtin_args.h"
#include "test_hooks.h"

namespace zelka::devbridge {

namespace {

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
// The queue of connections the kernel completes before they are accepted. The
// HTTP library listens with room for five: a page's burst of calls overflows
// that, the kernel answers the rest with SYN cookies, and a connection whose
// handshake's last ACK was dropped for want of room is reset as soon as its
// request body arrives. The system's own limit applies (net.core.somaxconn).
constexpr int kListenBacklog = SOMAXCONN;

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

// Answers `bytes` as they are. The HTTP library compresses a plain body for
// any client that accepts it, anew at every request; on loopback that only
// costs time (a conversation of a megabyte took Chromium's brotli two
// seconds), and the window hands the page its answers uncompressed too. A
// body given by a provider of known length goes out untouched. `owner`
// keeps `bytes` alive until the answer has gone.
void send_as_is(httplib::Response& res, std::shared_ptr<const void> owner, std::string_view bytes,
                const std::string& content_type) {
  res.set_content_provider(
      bytes.size(), content_type,
      [owner = std::move(owner), bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(bytes.data() + offset, length);
      });
}

// Whether sock is a socket bound to the given port.
bool is_bound_to(int sock, int port) {
  if (sock < 0) return false;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port) == port;
  return false;
}

std::string refusal(std::string_view why) {
  return ipc::envelope(ipc::Answer::error(fmt::format("refused by the dev bridge: {}", why)));
}

// The bridge as a host. It has no window, so it has none of the window's
// built-ins; its one page is the window the configuration names first, and
// its one stream carries the events the router hands that page.
class StreamHost final : public ipc::Host {
 public:
  StreamHost(std::shared_ptr<EventHub> events, std::string page) : events_(std::move(events)), page_(std::move(page)) {}

  void run_builtin(ipc::BuiltinCall call) override { call.answer.fail(ipc::unsupported_text(call.name)); }

  void deliver(ipc::PageEvent event) override {
    if (event.page != page_) return;
    if (!events_->deliver(event.event, event.payload_json)) log_line("dropped an event with an unusable name");
  }

 private:
  std::shared_ptr<EventHub> events_;
  std::string page_;
};

// Test-only: the page's checking screen lasts as long as its first check, so
// the first get_setup_status is held before it runs.
void hold_first_setup_check(std::vector<ipc::Program::Command>& commands, std::chrono::milliseconds delay) {
  for (ipc::Program::Command& command : commands) {
    if (command.name != kSetupStatusCommand) continue;
    command.body = [body = std::move(command.body), delay, held = std::make_shared<std::atomic<bool>>(false)](
                       const std::string& name, nlohmann::json args, ipc::Answerer answer) {
      if (!held->exchange(true)) std::this_thread::sleep_for(delay);
      body(name, std::move(args), std::move(answer));
    };
  }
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
    : options_(options), assets_(assets::AssetStore::embedded()), test_hooks_(std::move(test_hooks)) {
  page_ = ipc::Page{bundle.config.windows.empty() ? std::string("main") : bundle.config.windows.front().label,
                    ipc::PageOrigin::Local};

  auto events = std::make_shared<ipc::RouterSlot>();
  CoreAppOptions core;
  core.api_key = api_key_from_environment();
  core.send_event = [events](std::string_view event, std::string payload_json) {
    events->send_event(event, std::move(payload_json));
  };
  core.data_dir_resolver = [dir = options_.data_dir]() -> Result<std::filesystem::path> { return dir; };
  core.downloads.base_url = options_.download_base;
  core.downloads.sidecar_sha256 = options_.sidecar_sha256;
  app_ = std::make_shared<CoreApp>(std::move(core));

  std::vector<ipc::Program::Command> commands = program_commands(app_);
  if (options_.setup_status_delay.count() > 0) hold_first_setup_check(commands, options_.setup_status_delay);
  host_ = std::make_shared<StreamHost>(events_, page_.label);
  router_ =
      std::make_shared<ipc::Router>(host_, make_program(app_, std::move(commands)), std::move(bundle.permissions));
  events->fill(router_);

  server_.new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
  // The library's own options, and the listening socket noted for bind().
  server_.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_socket_ = sock;
  });
  server_.set_payload_max_length(kMaxIpcBody);
  add_routes();
}

Bridge::~Bridge() { stop(); }

Result<int> Bridge::bind() {
  const std::string host(kListenHost);
  const int port = options_.port == 0 ? server_.bind_to_any_port(host)
                                      : (server_.bind_to_port(host, options_.port) ? options_.port : -1);
  if (port <= 0) return make_error(fmt::format("cannot listen on {}:{}", kListenHost, options_.port));
  // Listening again on the bound socket only changes its backlog.
  if (!is_bound_to(listen_socket_, port) || ::listen(listen_socket_, kListenBacklog) != 0) {
    return make_error(fmt::format("cannot listen on {}:{} with a backlog of {}", kListenHost, port, kListenBacklog));
  }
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
  // A request that carries no origin (an <img> or <script> of another site,
  // which may hold a connection to /events for as long as it likes) still
  // says where it comes from: the browser's fetch-site header, and the page
  // that made it.
  if (req.has_header("Sec-Fetch-Site")) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return false;
  }
  if (req.has_header("Referer")) {
    const std::string referer = req.get_header_value("Referer");
    const auto from_own = [&](const std::string& name) {
      const std::string base = "http://" + name;
      return referer == base || referer.starts_with(base + "/");
    };
    if (!from_own(own[0]) && !from_own(own[1])) return false;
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
    auto text = std::make_shared<const std::string>(req.body);
    auto answered = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = answered->get_future();
    router_->receive(page_, *text, text, [answered](std::string envelope, const std::string& command) {
      if (!command.empty()) log_line(fmt::format("{} {}", command, envelope.starts_with("{\"ok\"") ? "ok" : "err"));
      answered->set_value(std::move(envelope));
    });
    // The router answers every call exactly once, so this wait ends.
    auto envelope = std::make_shared<const std::string>(answer.get());
    send_as_is(res, envelope, *envelope, kJsonType);
  });

  server_.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    // Following starts here, before the head goes out: a page that has seen
    // the stream open misses no event emitted after that. The follower lives
    // as long as the provider, which goes with the response however the
    // stream ends (client gone, bridge stopping), and its queue with it.
    std::shared_ptr<EventHub::Follower> follower = events_->follow();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(kEventStreamType, [follower](std::size_t, httplib::DataSink& sink) {
      const EventHub::Follower::Next next = follower->next(kKeepAliveEvery);
      switch (next.status) {
        case EventHub::Follower::Status::kFrame: return sink.write(next.frame.data(), next.frame.size());
        case EventHub::Follower::Status::kIdle: return sink.write(kKeepAliveFrame.data(), kKeepAliveFrame.size());
        case EventHub::Follower::Status::kEnded: sink.done(); return true;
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
    std::optional<assets::ServedAsset> found = assets_.serve(req.target);
    if (!found) {
      res.status = 404;
      return;
    }
    auto served = std::make_shared<const assets::ServedAsset>(std::move(*found));
    const std::string content_type(served->content_type);
    if (test_hooks_ && content_type.starts_with("text/html")) {
      auto with_hooks = std::make_shared<const std::string>(with_test_hooks_tag(served->view()));
      send_as_is(res, with_hooks, *with_hooks, content_type);
    } else {
      send_as_is(res, served, served->view(), content_type);
    }
    // The page's own origin, under whichever of the bridge's names it was
    // opened (the pre-routing check let only those through).
    res.set_header(std::string(assets::kAllowOriginHeader).c_str(), "http://" + req.get_header_value("Host"));
  });
}

}  // namespace zelka::devbridge
