// The fixed address 127.0.0.1:9379 with the application's own options. Only
// these tests use that port, one at a time (a ctest resource lock).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "app_state/sidecar_options.h"
#include "core_harness.h"

namespace zelka {
namespace {

using testing::CoreHarness;

TEST(FixedPort, CommandsTalkTo9379) {
  httplib::Server server;
  std::atomic<int> health{503};
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) { res.status = health.load(); });
  server.Get("/v1/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"backend":"cloud","model_loaded":false})", "application/json");
  });
  // Only SO_REUSEADDR: the library's default (SO_REUSEPORT alone) cannot bind
  // while connections of an earlier test's server on this port wait out
  // TIME_WAIT, and would let a second listener share the port unnoticed.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!server.bind_to_port(std::string(kSidecarHost), kSidecarPort)) {
    GTEST_SKIP() << "127.0.0.1:9379 is taken by a program outside this test run";
  }
  // Bound and listening already: requests queue until the loop runs.
  std::thread serving([&] { server.listen_after_bind(); });

  // Everything at its default but the log, which the harness collects.
  CoreHarness h;
  h.setup();
  testing::write_file(h.data_dir() / "litert-sidecar", "never run");

  const struct {
    int health;
    std::string status;
  } cases[] = {
      {503, R"({"backend":"offline","sidecar_running":false})"},
      {200, R"({"backend":"cloud","model_loaded":false,"sidecar_running":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.health);
    health = c.health;
    EXPECT_EQ(h.call("start_sidecar").json_or_error, R"({"already_running":true,"started":true})");
    EXPECT_EQ(h.call("get_connection_status").json_or_error, c.status);
  }
  EXPECT_FALSE(h.state().sidecar_process.lock().value()->has_value());

  server.stop();
  serving.join();
}

}  // namespace
}  // namespace zelka
