// devbridge: the embedded interface and the program's commands on loopback
// HTTP, so a browser (and the browser tests) can drive the real native code
// with real files. Development and tests only; not part of the program.
//
//   devbridge --data-dir DIR [--port N] [--download-base URL] [--sidecar-sha256 HEX]
//
// SIGTERM, SIGINT and SIGHUP end it the way the program's window ends: the
// exit event runs (ending the model server this run started), exit status 0.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge.h"
#include "common/stop_signals.h"
#include "options.h"

int main(int argc, char** argv) {
  using namespace zelka::devbridge;

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto options = parse_options(args);
  if (!options) {
    fmt::print(stderr, "devbridge: {}\n{}", options.error(), usage_text());
    return 2;
  }
  if (options->show_help) {
    fmt::print("{}", usage_text());
    return 0;
  }

  // Before any thread exists (children get a clean mask from the spawn code).
  const sigset_t stop_signals = zelka::block_stop_signals({SIGINT, SIGTERM, SIGHUP});

  auto bridge = Bridge::create(*options);
  if (!bridge) {
    fmt::print(stderr, "devbridge: {}\n", bridge.error());
    return 1;
  }
  auto port = (*bridge)->bind();
  if (!port) {
    fmt::print(stderr, "devbridge: {}\n", port.error());
    return 1;
  }

  Bridge& served = **bridge;
  std::thread signal_waiter([&served, &stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    served.stop();
  });

  fmt::print(stdout, "devbridge listening on http://{}:{}\n", kListenHost, *port);
  std::fflush(stdout);
  const bool clean = served.serve();

  // When serving ended on its own, wake the waiter with a signal of its set.
  pthread_kill(signal_waiter.native_handle(), SIGTERM);
  signal_waiter.join();

  served.exit_event();
  std::fflush(stdout);
  std::fflush(stderr);
  // Like the program, the state is not torn down: a download still running
  // keeps using it until the process is gone.
  std::exit(clean ? 0 : 1);
}
