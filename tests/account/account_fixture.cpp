/*
 * Builds the loopback servers and readers that the account tests share. StandIn chooses one of
 * three setups from its Service value: a library HTTP server whose single POST handler records
 * each request under mutex_ before it answers or blocks, a raw server whose callback writes fixed
 * bytes, or only a port with nothing on it. The test passes that port to the harness through
 * options(). CaptureServer owns its own listening socket and a thread that serves connections one
 * at a time until the destructor sets stop_ and joins it. The readers ask the harness for the key
 * by command, or read settings.json under its data directory.
 */
#include "account_fixture.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zelka::testing {

namespace {

// Each byte goes through unsigned char, so bytes above 0x7F never reach tolower as negative
// values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The declared Content-Length of a request head, 0 when there is none.
std::size_t content_length(std::string_view head) {
  // Header names are matched in a lower-cased copy, so any capitalisation is found. The leading
  // CRLF in the pattern means only a header line can match, never the first line of the request.
  const std::string low = lower(head);
  const std::size_t at = low.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of "\r\ncontent-length:", so i starts just after the colon; for example
  // "Content-Length:  42" skips both blanks and reads 42.
  std::size_t i = at + 17;
  while (i < low.size() && low[i] == ' ') ++i;
  std::size_t value = 0;
  while (i < low.size() && std::isdigit(static_cast<unsigned char>(low[i]))) value = value * 10 + (low[i++] - '0');
  return value;
}

}  // namespace

const char* service_name(Service s) {
  switch (s) {
    case Service::kAnswer: return "answers";
    case Service::kNeverAnswers: return "never answers";
    case Service::kCloses: return "closes the connection";
    case Service::kStallsBody: return "stalls inside the body";
    case Service::kBreaksBody: return "breaks off inside the body";
    case Service::kRefuses: return "refuses the connection";
    case Service::kBadClient: return "client cannot be built";
  }
  // Reached only for a value outside the enumerators named above.
  return "?";
}

// kBadClient also gets a real listening server, so the options carry a live port; the client fails
// before it connects, and the test checks that received() stays empty.
StandIn::StandIn(Service service, Answer answer) : service_(service) {
  switch (service) {
    case Service::kAnswer:
    case Service::kNeverAnswers:
    case Service::kBadClient: {
      http_ = std::make_unique<HttplibServer>();
      // The request is recorded before anything else, so a kNeverAnswers row still sees its
      // request. The lock covers only the push, so the wait below never holds mutex_ against
      // received().
      auto handler = [this, service, answer](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lock(mutex_);
          received_.push_back(Received{req.method, req.path, req.get_header_value("Content-Type"),
                                       req.get_header_value("Authorization"), req.has_header("Authorization"),
                                       req.body});
        }
        if (service == Service::kNeverAnswers) {
          // Holds the request open on the server's release instead of answering, so the client can
          // only give up on its own time limit.
          http_->release().wait();
          return;
        }
        res.status = answer.status;
        res.set_content(answer.body, answer.content_type.c_str());
      };
      // The pattern matches every path, so any POST is answered alike; this is how the tests learn
      // which path the client used.
      http_->routes().Post(R"(/.*)", handler);
      http_->start();
      port_ = http_->port();
      break;
    }
    case Service::kCloses:
      // The callback writes nothing, so the client gets a connection that carries no response.
      raw_ = std::make_unique<RawServer>([](int, const std::string&, Release&) {});
      port_ = raw_->port();
      break;
    case Service::kStallsBody:
      raw_ = std::make_unique<RawServer>([](int fd, const std::string&, Release& release) {
        // The head promises 100 body bytes but only 9 are sent. The callback then waits on release
        // and leaves the connection open and silent.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"token\":");
        release.wait();
      });
      port_ = raw_->port();
      break;
    case Service::kBreaksBody:
      raw_ = std::make_unique<RawServer>([answer](int fd, const std::string&, Release&) {
        // Announces 1000 bytes more than the body holds, so the body is always cut short; for
        // example, a 14-byte body is announced as 1014.
        send_all(fd, fmt::format("HTTP/1.1 {} Whatever\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                                 answer.status, answer.content_type, answer.body.size() + 1000, answer.body));
      });
      port_ = raw_->port();
      break;
    // No server at all: nothing listens on this port, so the connection is refused.
    case Service::kRefuses: port_ = unused_port(); break;
  }
}

StandIn::~StandIn() = default;

std::string StandIn::api_base(std::string_view suffix) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, suffix);
}

account::RemoteServiceOptions StandIn::options(std::chrono::milliseconds total_timeout, std::string_view suffix) const {
  account::RemoteServiceOptions o;
  o.api_base_url = api_base(suffix);
  o.probe_model_id = "test-model";
  o.total_timeout = total_timeout;
  // Only kBadClient gets the missing CA file; the test expects its name in the build error.
  if (service_ == Service::kBadClient) o.extra_ca_file = "/nonexistent/zelka-test-ca.pem";
  return o;
}

std::vector<Received> StandIn::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

int StandIn::raw_connections() const { return raw_ ? raw_->connections() : 0; }

// ------------------------------------------------------------ capture server

CaptureServer::CaptureServer(std::string response) : response_(std::move(response)) {
  // addr is zeroed, so sin_port is 0 and the kernel picks a free port, which getsockname reads
  // back below.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last because serve() reads listen_fd_, port_ and response_.
  thread_ = std::thread([this] { serve(); });
}

CaptureServer::~CaptureServer() {
  // serve() checks stop_ between 50 ms polls, so the join waits for the current poll, plus any
  // connection still being read.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string CaptureServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> CaptureServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void CaptureServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Polling instead of a blocking accept lets the loop notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t wanted = std::string::npos;
    // wanted stays npos until the blank line after the head arrives, then becomes head plus
    // declared body. A closed connection or 10 s of silence ends the read with whatever bytes
    // arrived.
    while (wanted == std::string::npos || request.size() < wanted) {
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 10'000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        // The head passed in ends with the last header's CRLF. For example, head_end 100 and
        // Content-Length 20 give wanted = 100 + 4 + 20 = 124.
        wanted = head_end + 4 + content_length(std::string_view(request).substr(0, head_end + 2));
      }
    }
    {
      // requests() reads this vector from the test thread.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // Each connection gets the same bytes and is then closed, so one connection carries one
    // request.
    send_all(fd, response_);
    ::close(fd);
  }
}

// ------------------------------------------------------------ readers

std::string key_in_memory(CoreHarness& h) {
  const ipc::Answer a = h.call("get_api_key");
  // Throws instead of returning a value, so a failed command stops the test at the reader.
  if (!a.ok) throw std::runtime_error("get_api_key failed: " + a.json_or_error);
  return nlohmann::json::parse(a.json_or_error).get<std::string>();
}

std::optional<std::string> settings_text(CoreHarness& h) {
  const auto path = h.data_dir() / "settings.json";
  // A missing file, or a directory at that path, reads as nullopt, which is distinct from an empty
  // file.
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  return read_file(path);
}

std::optional<std::string> stored_key(CoreHarness& h) {
  const auto text = settings_text(h);
  if (!text) return std::nullopt;
  // With no callback and exceptions off, malformed text parses to a discarded value, which is not
  // an object and so gives nullopt.
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("api_key")) return std::nullopt;
  return parsed["api_key"].get<std::string>();
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  // Gives 0 when stat fails. The mask keeps the permission, setuid, setgid and sticky bits, so
  // 0600 compares directly.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 07777);
}

std::string settings_with_key(std::string_view key) {
  // Doubled braces are literal in fmt, and json dumps the key with its quotes and escapes; for
  // example, key tok-1 gives {\n  "api_key": "tok-1"\n}.
  return fmt::format("{{\n  \"api_key\": {}\n}}", nlohmann::json(key).dump());
}

}  // namespace zelka::testing
