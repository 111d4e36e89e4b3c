#include "server.h"

#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "answer.h"
#include "chat_request.h"

namespace zelka::standin {
namespace {

using nlohmann::json;

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";
constexpr const char* kEventStream = "text/event-stream";
constexpr std::string_view kBearerPrefix = "Bearer ";

void add_cors_headers(const httplib::Request& req, httplib::Response& res) {
  // The page's origin is the application's own URI scheme (or a browser
  // origin under the development bridge), so echo whatever asked; requests
  // without an Origin header are not cross-origin and get the wildcard.
  const std::string origin = req.get_header_value("Origin");
  if (origin.empty()) {
    res.set_header("Access-Control-Allow-Origin", "*");
  } else {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
  res.set_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
}

// Whether a token came; the token itself is opaque here and goes nowhere,
// not even into the log.
bool has_bearer_token(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  return value.size() > kBearerPrefix.size() && value.starts_with(kBearerPrefix);
}

struct StreamState {
  std::vector<std::string> lines;
  std::size_t next = 0;
};

}  // namespace

StandinServer::StandinServer(const Options& options, std::filesystem::path model_path)
    : StandinServer(options, std::move(model_path), std::nullopt) {}

StandinServer::StandinServer(const Options& options, std::filesystem::path model_path,
                             std::optional<std::string> fixed_answer)
    : options_(options), model_path_(std::move(model_path)), fixed_answer_(std::move(fixed_answer)) {
  install_routes();
}

bool StandinServer::bind() {
  // The library's default also sets SO_REUSEPORT, which would let a second
  // copy share the port and take half of the requests. Only SO_REUSEADDR
  // is wanted: a restart may reuse a port still in TIME_WAIT, but a port
  // that a live server holds stays its own and the second start fails.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  return server_.bind_to_port(kListenHost, options_.port);
}

bool StandinServer::serve() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return true;
    serving_ = true;
  }
  server_.listen_after_bind();
  bool asked_to_stop = false;
  {
    std::lock_guard lock(mutex_);
    serving_ = false;
    asked_to_stop = stopping_;
  }
  wake_.notify_all();
  return asked_to_stop;
}

void StandinServer::stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // The library ignores stop() until its accept loop is running, so a stop
  // that races the start of serve() is repeated until it takes.
  bool stop_sent = false;
  while (serving_) {
    if (!stop_sent && server_.is_running()) {
      server_.stop();
      stop_sent = true;
    }
    wake_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

bool StandinServer::model_present() const {
  std::error_code ec;
  return std::filesystem::exists(model_path_, ec);
}

bool StandinServer::pause_between_fragments() {
  std::unique_lock lock(mutex_);
  if (options_.delay.count() > 0) {
    wake_.wait_for(lock, options_.delay, [this] { return stopping_; });
  }
  return !stopping_;
}

void StandinServer::install_routes() {
  server_.Get("/health",
              [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"status":"ok"})", kJson); });

  server_.Get("/v1/status", [this](const httplib::Request&, httplib::Response& res) {
    const json status{{"backend", "local"}, {"model_loaded", model_present()}};
    res.set_content(status.dump(), kJson);
  });

  server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    auto request = parse_chat_request(req.body);
    if (!request) {
      res.status = 400;
      res.set_content(request.error(), kPlainText);
      return;
    }

    // The whole answer is composed up front; only the pacing happens while
    // streaming, so a fault in composing it is still an ordinary error answer.
    const std::vector<nlohmann::ordered_json> deltas =
        fixed_answer_ ? fixed_answer_deltas(*fixed_answer_, options_.fragments)
                      : compose_deltas(AnswerInput{.request = *request, .has_bearer_token = has_bearer_token(req)});
    const std::string chunk_id = fmt::format("chatcmpl-standin-{}", ++next_chunk_id_);
    const std::int64_t created = static_cast<std::int64_t>(std::time(nullptr));

    auto state = std::make_shared<StreamState>();
    state->lines.reserve(deltas.size() + 1);
    for (const auto& delta : deltas) {
      state->lines.push_back(data_line(delta, chunk_id, request->model, created));
    }
    state->lines.emplace_back(kDoneLine);

    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(kEventStream, [this, state](std::size_t, httplib::DataSink& sink) {
      if (state->next > 0 && !pause_between_fragments()) return false;
      const std::string& line = state->lines[state->next++];
      // A reader that went away ends the stream; there is nobody
      // to tell.
      if (!sink.write(line.data(), line.size())) return false;
      if (state->next == state->lines.size()) sink.done();
      return true;
    });
  });

  // Preflight of the page's chat request; the headers come from the
  // post-routing handler like those of every other answer.
  server_.Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  server_.set_post_routing_handler(add_cors_headers);

  server_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Answers that already explain themselves (the 400s) keep their text.
    if (!res.body.empty()) return;
    if (res.status == 404) {
      res.set_content(fmt::format("There is no {} {} here.", req.method, req.path), kPlainText);
    } else {
      res.set_content(fmt::format("The request failed with status {}.", res.status), kPlainText);
    }
  });

  server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("The stand-in failed to answer this request.", kPlainText);
  });

  // Method, path and status only: headers carry the bearer token and bodies
  // carry the user's conversation, neither of which belongs in a log.
  server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    fmt::print(stderr, "[standin-sidecar] {} {} {}\n", req.method, req.path, res.status);
  });
}

}  // namespace zelka::standin
