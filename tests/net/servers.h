#pragma once
// Servers on loopback for the HTTP tests: a cpp-httplib server (plain or TLS)
// for well-formed answers, and a raw socket server for the broken ones that a
// library server will not produce (closing early, stalling mid-body).

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelka::testing {

// Lets handlers that stall wait until the test ends, so no server thread
// outlives its test.
class Release {
 public:
  void release();
  // Waits until released, at most 60 s; returns whether it was released.
  bool wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

class HttplibServer {
 public:
  // A plain server, or a TLS one when both paths are given.
  HttplibServer();
  HttplibServer(const std::string& cert_path, const std::string& key_path);
  ~HttplibServer();
  HttplibServer(const HttplibServer&) = delete;
  HttplibServer& operator=(const HttplibServer&) = delete;

  httplib::Server& routes() { return *server_; }
  // Binds to 127.0.0.1 on a free port and starts serving.
  void start();
  int port() const { return port_; }
  std::string url(std::string_view path) const;
  Release& release() { return release_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  Release release_;
};

// Accepts connections on 127.0.0.1. For each, it reads the request head and
// runs the script with the connection's descriptor and that head, then closes
// it. One connection at a time, or each on a thread of its own.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::string& request_head, Release& release)>;
  enum class Mode { kOneAtATime, kThreadPerConnection };
  explicit RawServer(Script script, Mode mode = Mode::kOneAtATime);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const;
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void handle(int fd);

  Script script_;
  Mode mode_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  Release release_;
  std::thread thread_;
};

// Writes all bytes; false when the peer has gone.
bool send_all(int fd, std::string_view bytes);

// A port on 127.0.0.1 where nothing listens (bound, then closed again).
int unused_port();

}  // namespace zelka::testing
