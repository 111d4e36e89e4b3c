// standin-service: stands in for the maker's remote service during
// development and tests. Listens on 127.0.0.1 only.
//
//   standin-service [--port N] [--data-dir DIR] [--files DIR]
//
// --port 0 picks a free port. The first line on standard output names the
// address once the service accepts connections. Log lines on standard error
// hold the method, path and status of each request, never bodies or headers,
// so no password or token reaches them.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "accounts.h"
#include "common/command_line.h"
#include "common/stop_signals.h"
#include "service.h"

namespace {

using zelka::standin::ServiceOptions;

constexpr char kUsage[] = "usage: standin-service [--port N] [--data-dir DIR] [--files DIR]\n";
// Account requests are a few hundred bytes; nothing needs more.
constexpr std::size_t kMaxRequestBody = 64 * 1024;

bool parse_args(int argc, char** argv, ServiceOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      const auto port = zelka::parse_unsigned(value);
      if (!port || *port > 65535) return false;
      options.port = static_cast<int>(*port);
    } else if (arg == "--data-dir") {
      options.data_dir = std::filesystem::path(value);
    } else if (arg == "--files") {
      options.files_dir = std::filesystem::path(value);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ServiceOptions options;
  if (!parse_args(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  auto accounts = zelka::standin::AccountStore::open(options.data_dir);
  if (!accounts) {
    fmt::print(stderr, "[standin-service] {}\n", accounts.error());
    return 1;
  }
  if (!options.data_dir) fmt::print(stderr, "[standin-service] no --data-dir: accounts are kept in memory only\n");

  const sigset_t stop_signals = zelka::block_stop_signals({SIGINT, SIGTERM, SIGHUP});

  httplib::Server server;
  server.set_payload_max_length(kMaxRequestBody);
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    fmt::print(stderr, "[standin-service] {} {} {}\n", req.method, req.path, res.status);
  });
  zelka::standin::add_routes(server, options, **accounts);

  const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                     : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0) {
    fmt::print(stderr, "[standin-service] cannot listen on 127.0.0.1:{}\n", options.port);
    return 1;
  }

  std::thread signal_waiter([&server, &stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
  });

  fmt::print(stdout, "standin-service listening on http://127.0.0.1:{}\n", port);
  std::fflush(stdout);
  const bool clean = server.listen_after_bind();

  // When the server ended on its own, wake the waiter with a signal of its set.
  pthread_kill(signal_waiter.native_handle(), SIGTERM);
  signal_waiter.join();
  return clean ? 0 : 1;
}
