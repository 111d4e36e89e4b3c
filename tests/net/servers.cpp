/*
 * Runs the loopback test servers. HttplibServer serves from one background thread. RawServer
 * accepts on its own thread and runs each connection's script either inline or on a worker thread.
 * Each server owns a Release that its destructor triggers before joining, so scripts or handlers
 * blocked in Release::wait return and the joins can finish.
 */
#include "servers.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zelka::testing {

namespace {

// A peer that closes early must not kill the test process with SIGPIPE
// (OpenSSL writes to its socket with plain write()).
[[maybe_unused]] const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Binding to port 0 lets the kernel pick a free port, and getsockname reads that port back into
// the out parameter. Throws on failure, closing the socket first if bind or listen failed.
int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

void Release::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

bool Release::wait() {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups and returns at once after an earlier release.
  // False means the 60-second limit ran out.
  return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
}

HttplibServer::HttplibServer() : server_(std::make_unique<httplib::Server>()) {}

HttplibServer::HttplibServer(const std::string& cert_path, const std::string& key_path)
    : server_(std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str())), tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
}

HttplibServer::~HttplibServer() {
  // Released before stopping so a handler stalled in wait returns before the join.
  release_.release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttplibServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind_to_any_port failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that already runs its loop: one stopped
  // before that would listen on and the destructor's join would never end.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the server did not start listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string HttplibServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

RawServer::RawServer(Script script, Mode mode) : script_(std::move(script)), mode_(mode) {
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  // stop_ ends the accept loop within one 50 ms poll, and release frees stalled scripts. The
  // accept thread is joined before the workers, so nothing is added to workers_ while they are
  // joined.
  stop_ = true;
  release_.release();
  if (thread_.joinable()) thread_.join();
  for (std::thread& worker : workers_) worker.join();
  ::close(listen_fd_);
}

std::string RawServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void RawServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted on accept, before the script runs, so connections() includes connections still being
    // handled.
    ++connections_;
    if (mode_ == Mode::kOneAtATime) {
      // In this mode a stalled script blocks every further accept until it returns.
      handle(fd);
    } else {
      std::lock_guard lock(workers_mutex_);
      workers_.emplace_back([this, fd] { handle(fd); });
    }
  }
}

void RawServer::handle(int fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the head, or until the peer closes or errors. Body bytes
  // that arrive together with the head stay in head.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  script_(fd, head, release_);
  ::close(fd);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE here. A short write loops on the
    // remaining bytes.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int unused_port() {
  int port = 0;
  const int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

}  // namespace zelka::testing
