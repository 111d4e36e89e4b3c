// The model server's life against real child processes (the fake server) and
// loopback servers with odd answers, each on a port of its own.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_core/run_event.h"
#include "child_support.h"
#include "core_harness.h"
#include "net/servers.h"
#include "sidecar/process.h"
#include "sidecar/sidecar.h"

namespace zelka {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildCleanup;
using testing::CoreHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RawServer;
using testing::Release;
namespace fs = std::filesystem;

// Every kill run of this binary goes through the guard first.
[[maybe_unused]] ::testing::Environment* const kKillGuard = ::testing::AddGlobalTestEnvironment(new testing::KillGuard);

// The one line the auto-start logs when the model or the executable is missing. Each harness
// starts with an empty data directory, so its setup step always logs this first.
const std::string kSkipLine = "[zelka-desktop] Model or sidecar not found, skipping auto-start";

// The waits after spawns, as asked for; optionally spent waiting until the
// fake server listens, so a healthy answer does not depend on the machine's speed.
struct Sleeps {
  // Guards asked, because the sleep hook runs on whichever thread makes the start call, including
  // auto-start threads and call_async calls.
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> asked;
  // Returns a copy taken under the lock, so the test compares a stable snapshot.
  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard lock(mutex);
    return asked;
  }
};

// Replaces the real wait after a spawn. The hook records the asked duration and never sleeps it.
// With until_listening it waits instead until the child listens on the port. Otherwise it returns
// at once, so the health probe after the spawn runs immediately. The shared_ptr is captured by
// value, which keeps the recorder alive as long as the options are.
SidecarOptions options_for(int port, const std::shared_ptr<Sleeps>& sleeps, bool until_listening) {
  SidecarOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.sleep = [sleeps, port, until_listening](std::chrono::milliseconds d) {
    {
      std::lock_guard lock(sleeps->mutex);
      sleeps->asked.push_back(d);
    }
    if (until_listening) {
      EXPECT_TRUE(testing::wait_listening(port)) << "the fake server never listened";
    }
  };
  return options;
}

// Returns a copy of the child held in the application state, read under the state's lock.
std::optional<ChildProcess> held(CoreHarness& h) { return **h.state().sidecar_process.lock(); }

std::string killing_line(std::uint32_t pid) { return fmt::format("[zelka-desktop] Killing sidecar (PID {})", pid); }

// True only when a status was collected and it shows death by SIGKILL. A missing status or a
// normal exit gives false.
bool killed_by_sigkill(const std::optional<int>& status) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

// An HTTP answer written by hand, closing the connection after it.
std::string http_answer(int status, const std::string& body) {
  // Content-Length counts the bytes of the body, and "Connection: close" matches the one request
  // per connection that these servers serve.
  return fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      body.size(), body);
}

// How a loopback server treats one request.
struct Behaviour {
  // kAnswer sends a hand-written answer, kClose returns without writing anything, and kStall
  // blocks until the server releases the connection.
  enum Kind { kAnswer, kClose, kStall } kind = kAnswer;
  int status = 200;
  std::string body{};
};

Behaviour answer(int status, std::string body = {}) { return {Behaviour::kAnswer, status, std::move(body)}; }
// These two behaviours ignore status and body, which keep their defaults.
const Behaviour kCloses{Behaviour::kClose};
const Behaviour kStalls{Behaviour::kStall};

// Serves the health request and then the status request, one connection each
// (the client opens a fresh connection per request).
std::unique_ptr<RawServer> scripted_server(std::vector<Behaviour> script) {
  // The counter is shared by every call of the handler, so each connection takes the next script
  // entry. The index is clamped to the last entry: with the script {kStalls}, the second
  // connection gets min(1, 0) = 0 and stalls as well.
  auto served = std::make_shared<std::atomic<std::size_t>>(0);
  return std::make_unique<RawServer>(
      [script = std::move(script), served](int fd, const std::string&, Release& release) {
        // Post-increment on the atomic gives each connection a distinct n, even when connections
        // are handled concurrently.
        const std::size_t n = (*served)++;
        const Behaviour& b = script[std::min(n, script.size() - 1)];
        switch (b.kind) {
          case Behaviour::kAnswer: testing::send_all(fd, http_answer(b.status, b.body)); break;
          case Behaviour::kClose: break;
          case Behaviour::kStall: release.wait(); break;
        }
      });
}

// ---------------------------------------------------------------------------

TEST(SidecarOptions, DefaultsAreTheFixedValues) {
  const SidecarOptions defaults;
  EXPECT_EQ(defaults.health_url(), "http://127.0.0.1:9379/health");
  EXPECT_EQ(defaults.status_url(), "http://127.0.0.1:9379/v1/status");
  EXPECT_EQ(defaults.probe_before_spawn_timeout, 2s);
  EXPECT_EQ(defaults.request_timeout, 3s);
  // The wait after a spawn is 3 s, which is why the later tests expect a single recorded 3000ms.
  EXPECT_EQ(defaults.wait_after_spawn, 3s);
}

// parse_status_body never fails, and sidecar_running is always true. A backend that is not a
// string falls back to "local", while an empty string is kept. model_loaded is true only for a
// JSON true. A body that is not an object, or one the parser rejects (cut off, trailing text, bad
// bytes, or arrays nested 100000 deep), yields the defaults.
TEST(StatusBody, ParsingRules) {
  const struct {
    std::string body;
    std::string backend;
    bool model_loaded;
  } cases[] = {
      {R"({"backend":"local","model_loaded":true})", "local", true},
      {R"({"backend":"cloud","model_loaded":true})", "cloud", true},
      {R"({"model_loaded":false,"backend":"offline"})", "offline", false},
      {R"({"backend":"","model_loaded":"yes"})", "", false},
      {R"({"backend":5,"model_loaded":1})", "local", false},
      {R"({"backend":null,"model_loaded":null})", "local", false},
      {R"({"backend":["cloud"],"model_loaded":{"v":true}})", "local", false},
      {R"({"model_loaded":true})", "local", true},
      {R"({"backend":"cloud"})", "cloud", false},
      {R"({})", "local", false},
      {R"([{"backend":"cloud","model_loaded":true}])", "local", false},
      {R"("cloud")", "local", false},
      {"null", "local", false},
      {"true", "local", false},
      {"not json", "local", false},
      {R"({"backend":"cloud","model_loaded":true)", "local", false},
      {R"({"backend":"cloud","model_loaded":true} trailing)", "local", false},
      {"", "local", false},
      {"{\"backend\":\"\xff\"}", "local", false},
      {R"({"backend":"caf\u00e9 \"x\"","model_loaded":true})", "caf\xc3\xa9 \"x\"", true},
      {std::string(100000, '[') + std::string(100000, ']'), "local", false},
  };
  for (const auto& c : cases) {
    const ConnectionStatus status = parse_status_body(c.body);
    // The body is cut to 80 characters so that the 200000-character case does not flood the
    // failure message.
    EXPECT_TRUE(status.sidecar_running) << c.body.substr(0, 80);
    EXPECT_EQ(status.backend, c.backend) << c.body.substr(0, 80);
    EXPECT_EQ(status.model_loaded, c.model_loaded) << c.body.substr(0, 80);
  }
}

TEST(QuotedPath, EscapesWhatCouldBreakTheLine) {
  const struct {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"/home/u/.local/share/com.tarnwick.zelka-desktop/litert-sidecar",
       "\"/home/u/.local/share/com.tarnwick.zelka-desktop/litert-sidecar\""},
      {"litert-sidecar", "\"litert-sidecar\""},
      {"/a\"b/x", "\"/a\\\"b/x\""},
      {"/a\\b/x", "\"/a\\\\b/x\""},
      {"/a\nb\rc\td", "\"/a\\nb\\rc\\td\""},
      {std::string("/a\0b", 4), "\"/a\\0b\""},
      {"/a\x1b[31m", "\"/a\\u{1b}[31m\""},
      {"/a\x01\x7f", "\"/a\\u{1}\\u{7f}\""},
      {"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "\"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80\""},
      {"/c1\xc2\x85", "\"/c1\\u{85}\""},
      {"/bad\xff", "\"/bad\\xFF\""},
      {"/cut\xc3", "\"/cut\\xC3\""},
      {"/overlong\xc0\xaf", "\"/overlong\\xC0\\xAF\""},
      {"/surrogate\xed\xa0\x80", "\"/surrogate\\xED\\xA0\\x80\""},
      {"/toolarge\xf4\x90\x80\x80", "\"/toolarge\\xF4\\x90\\x80\\x80\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_path(c.path), c.quoted) << c.path;
}

// ---------------------------------------------------------------------------

TEST(ConnectionStatus, AnswersForEveryKindOfServer) {
  // An offline answer leaves out model_loaded, while every answer that comes after a healthy probe
  // carries all three fields.
  const std::string local_true = R"({"backend":"local","model_loaded":true,"sidecar_running":true})";
  const std::string local_false = R"({"backend":"local","model_loaded":false,"sidecar_running":true})";
  const std::string offline = R"({"backend":"offline","sidecar_running":false})";
  const struct {
    const char* what;
    std::vector<Behaviour> script;  // health, then status
    std::string expected;
    // The number of connections expected. It is 1 when health fails, because the status request is
    // then never made.
    std::size_t requests;
  } cases[] = {
      {"healthy and local",
       {answer(200, "ok"), answer(200, R"({"backend":"local","model_loaded":true})")},
       local_true,
       2},
      {"status 500 with an object",
       {answer(200), answer(500, R"({"backend":"cloud","model_loaded":true})")},
       R"({"backend":"cloud","model_loaded":true,"sidecar_running":true})",
       2},
      {"any 2xx health",
       {answer(204), answer(404, R"({"backend":"x"})")},
       R"({"backend":"x","model_loaded":false,"sidecar_running":true})",
       2},
      {"health 299", {answer(299), answer(200, "{}")}, local_false, 2},
      {"status not JSON", {answer(200), answer(200, "<html>busy</html>")}, local_false, 2},
      {"status not an object", {answer(200), answer(200, R"([{"backend":"cloud"}])")}, local_false, 2},
      {"status with odd types", {answer(200), answer(200, R"({"backend":7,"model_loaded":"true"})")}, local_false, 2},
      {"empty backend",
       {answer(200), answer(200, R"({"backend":"","model_loaded":"yes"})")},
       R"({"backend":"","model_loaded":false,"sidecar_running":true})",
       2},
      {"status 404 without body", {answer(200), answer(404)}, local_false, 2},
      {"status connection closed", {answer(200), kCloses}, local_false, 2},
      {"status never answers", {answer(200), kStalls}, local_false, 2},
      {"health 300", {answer(300)}, offline, 1},
      {"health 404", {answer(404)}, offline, 1},
      {"health 500", {answer(500, R"({"backend":"cloud"})")}, offline, 1},
      {"health 503", {answer(503)}, offline, 1},
      {"health connection closed", {kCloses}, offline, 1},
      {"health never answers", {kStalls}, offline, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = scripted_server(c.script);
    // Each case gets a fresh server and harness. The sleep hook returns at once, since
    // get_connection_status never spawns.
    CoreHarness h("", true, options_for(server->port(), std::make_shared<Sleeps>(), false));
    const ipc::Answer a = h.call("get_connection_status");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json_or_error, c.expected);
    // Because the client opens a fresh connection per request, the connection count equals the
    // number of requests made.
    EXPECT_EQ(server->connections(), static_cast<int>(c.requests));
  }
}

// A health answer whose head arrives and whose body then never ends: the
// probes answer on the head. The time-outs are made far longer than the
// server's stall, so a probe that waited for the body would only answer
// after the stall had ended, which the test would see.
struct HeadThenStall {
  // Health requests get a head that announces 100 bytes of body and sends 2, then block until
  // released. Any other request, such as the status request, is answered at once. One thread per
  // connection keeps the stalled health connection from blocking the status connection.
  HeadThenStall()
      : server(
            [this](int fd, const std::string& head, Release& release) {
              // rfind with position 0 is a prefix test on the request line.
              if (head.rfind("GET /health ", 0) != 0) {
                testing::send_all(fd, http_answer(200, R"({"backend":"cloud","model_loaded":true})"));
                return;
              }
              testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nok");
              release.wait();
              // Set only once the server releases the stalled connection. Finding it still false
              // after the call proves that the call returned before the body ended.
              stall_ended = true;
            },
            RawServer::Mode::kThreadPerConnection) {}
  // Declared before server, so it is built before the handler that refers to it can run and is
  // destroyed after the server.
  std::atomic<bool> stall_ended{false};
  RawServer server;
};

// With hour-long time-outs, a quick answer cannot come from a time-out, only from the probe acting
// on the head.
SidecarOptions patient(int port, const std::shared_ptr<Sleeps>& sleeps) {
  SidecarOptions options = options_for(port, sleeps, false);
  options.request_timeout = std::chrono::hours(1);
  options.probe_before_spawn_timeout = std::chrono::hours(1);
  return options;
}

TEST(ConnectionStatus, HealthAnswersOnTheHeadOfAStalledBody) {
  HeadThenStall stalled;
  CoreHarness h("", true, patient(stalled.server.port(), std::make_shared<Sleeps>()));
  const ipc::Answer a = h.call("get_connection_status");
  EXPECT_FALSE(stalled.stall_ended.load());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json_or_error, R"({"backend":"cloud","model_loaded":true,"sidecar_running":true})");
}

TEST(ConnectionStatus, NothingListeningIsOffline) {
  // Nothing listens on an unused port, so the health connection is refused and the answer is
  // offline without any request.
  CoreHarness h("", true, options_for(testing::unused_port(), std::make_shared<Sleeps>(), false));
  const ipc::Answer a = h.call("get_connection_status");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json_or_error, R"({"backend":"offline","sidecar_running":false})");
}

// ---------------------------------------------------------------------------

class StartSidecar : public ::testing::Test {
 protected:
  // A harness whose server port is `port`; the waits are recorded.
  CoreHarness& harness(int port, bool until_listening) {
    // Assigning h_ destroys the previous case's harness before this one's setup. Each test in the
    // fixture, and each loop case, therefore works on a fresh data directory.
    h_ = std::make_unique<CoreHarness>("", true, options_for(port, sleeps_, until_listening));
    h_->setup();
    // The auto-start thread runs on its own; let its one line (the files are
    // missing at setup) land before the test counts lines.
    EXPECT_EQ(h_->log().wait_for(1), std::vector<std::string>{kSkipLine});
    return *h_;
  }
  // These are the file names under the data directory that start_sidecar and the auto-start look
  // for.
  fs::path executable() const { return h_->data_dir() / "litert-sidecar"; }
  fs::path model() const { return h_->data_dir() / "desktop.litertlm"; }

  // On a failed answer this returns a null JSON value, so a later is_object check fails the test
  // instead of parse throwing on an error text.
  json started(const ipc::Answer& a) {
    EXPECT_TRUE(a.ok) << a.json_or_error;
    return a.ok ? json::parse(a.json_or_error) : json();
  }

  // Kills the held child the way the exit does and checks that it is gone.
  void exit_and_check_killed(std::uint32_t pid) {
    // Counting the lines first lets the check require exactly one new line, the kill line, from
    // the exit event.
    const std::size_t before = h_->log().lines().size();
    handle_run_event(*h_->app(), RunEvent::kExit);
    const auto lines = h_->log().lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), killing_line(pid));
    // reap_now collects the child's exit status, which must show death by SIGKILL. The held slot
    // must then be empty.
    EXPECT_TRUE(killed_by_sigkill(children_.reap_now(static_cast<pid_t>(pid))));
    EXPECT_FALSE(held(*h_).has_value());
  }

  // Shared with every harness the fixture builds. The loops clear it per case so that each case
  // sees only its own waits.
  std::shared_ptr<Sleeps> sleeps_ = std::make_shared<Sleeps>();
  ChildCleanup children_;
  // Declared last, so the harness is destroyed before children_ and sleeps_.
  std::unique_ptr<CoreHarness> h_;
};

TEST_F(StartSidecar, UnresolvableDataDirectory) {
  // With an unresolvable data directory the call fails with the path error before any file check,
  // probe or spawn.
  CoreHarness h("", /*resolvable=*/false, options_for(testing::unused_port(), sleeps_, false));
  const ipc::Answer a = h.call("start_sidecar");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json_or_error, "Failed to get app data dir: unknown path");
}

// Only the model exists. The check for the executable fails before any spawn, so no wait is
// recorded.
TEST_F(StartSidecar, MissingExecutable) {
  CoreHarness& h = harness(testing::unused_port(), false);
  testing::write_file(model(), "model");
  const ipc::Answer a = h.call("start_sidecar");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json_or_error, "Sidecar executable not found. Please download it from settings.");
  EXPECT_FALSE(held(h).has_value());
  EXPECT_THAT(sleeps_->taken(), IsEmpty());
}

// Spawn errors are reported with the system's error text and number. Nothing is held and no wait
// is recorded, because the wait only follows a successful spawn.
TEST_F(StartSidecar, ExecutableThatCannotRun) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error;
  } cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); },
       "Failed to start sidecar: Permission denied (os error 13)"},
      // Also as root: a file without any execute bit cannot be executed.
      {"not executable", [](const fs::path& p) { testing::write_with_mode(p, "#!/bin/sh\nexit 0\n", 0644); },
       "Failed to start sidecar: Permission denied (os error 13)"},
      {"no known format", [](const fs::path& p) { testing::write_with_mode(p, "\x01\x02garbage", 0755); },
       "Failed to start sidecar: Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreHarness& h = harness(testing::unused_port(), false);
    c.make(executable());
    const ipc::Answer a = h.call("start_sidecar");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json_or_error, c.error);
    EXPECT_FALSE(held(h).has_value());
    EXPECT_THAT(sleeps_->taken(), IsEmpty());
  }
}

// The probe before the spawn treats any HTTP answer as a running server, even 404, 500 or 503.
// This differs from get_connection_status, which needs a 2xx answer. The held child with pid 4242
// is neither replaced nor killed.
TEST_F(StartSidecar, AnyAnswerMeansAlreadyRunning) {
  for (int status : {200, 204, 404, 500, 503}) {
    SCOPED_TRACE(status);
    testing::HttplibServer server;
    server.routes().Get("/health", [status](const httplib::Request&, httplib::Response& res) { res.status = status; });
    server.start();
    CoreHarness& h = harness(server.port(), false);
    testing::write_fake_script(executable(), {"idle"});
    // A child held from before stays held.
    **h.state().sidecar_process.lock() = ChildProcess{.pid = 4242};

    const ipc::Answer a = h.call("start_sidecar");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json_or_error, R"({"already_running":true,"started":true})");
    ASSERT_TRUE(held(h).has_value());
    EXPECT_EQ(held(h)->pid, 4242);
    // Nothing spawned: the wait only ever follows a spawn.
    EXPECT_THAT(sleeps_->taken(), IsEmpty());
    **h.state().sidecar_process.lock() = std::nullopt;
  }
}

// The probe before the spawn also acts on the head alone. The stalled body neither delays the
// answer nor leads to a spawn.
TEST_F(StartSidecar, AHeadWithAStalledBodyMeansAlreadyRunning) {
  HeadThenStall stalled;
  h_ = std::make_unique<CoreHarness>("", true, patient(stalled.server.port(), sleeps_));
  h_->setup();
  EXPECT_EQ(h_->log().wait_for(1), std::vector<std::string>{kSkipLine});
  testing::write_fake_script(executable(), {"idle"});
  const ipc::Answer a = h_->call("start_sidecar");
  EXPECT_FALSE(stalled.stall_ended.load());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json_or_error, R"({"already_running":true,"started":true})");
  EXPECT_THAT(sleeps_->taken(), IsEmpty());
}

// A spawn answers with exactly three fields: started, healthy and pid. healthy is true only for a
// 2xx answer after the wait, so 503 and 301 give false, as does a child that never listens.
TEST_F(StartSidecar, SpawnsWaitsAndReportsHealth) {
  const struct {
    const char* what;
    std::vector<std::string> args;  // of the fake; {port} is replaced
    bool until_listening;
    bool healthy;
  } cases[] = {
      {"healthy server", {"serve", "{port}", "200"}, true, true},
      {"server answering 503", {"serve", "{port}", "503"}, true, false},
      {"server answering 301", {"serve", "{port}", "301"}, true, false},
      {"process that never listens", {"idle"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that each case's single 3000ms wait is checked on its own.
    sleeps_->asked.clear();
    const int port = testing::unused_port();
    CoreHarness& h = harness(port, c.until_listening);
    std::vector<std::string> args = c.args;
    // The script's arguments get the chosen port in place of the placeholder, so the child serves
    // where the harness probes.
    for (auto& a : args) {
      if (a == "{port}") a = std::to_string(port);
    }
    testing::write_fake_script(executable(), args);

    const json result = started(h.call("start_sidecar"));
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.size(), 3u);
    EXPECT_EQ(result["started"], true);
    EXPECT_EQ(result["healthy"], c.healthy);
    const auto pid = result["pid"].get<std::uint32_t>();
    children_.add(static_cast<pid_t>(pid));
    ASSERT_TRUE(held(h).has_value());
    EXPECT_EQ(held(h)->id(), pid);
    // Exactly one wait, of the full wait_after_spawn, follows the spawn.
    EXPECT_THAT(sleeps_->taken(), ElementsAre(3000ms));
    EXPECT_TRUE(testing::running(static_cast<pid_t>(pid)));

    // A second start finds a listening server and leaves it be; otherwise it
    // spawns another child, which replaces the first in the state.
    const json again = started(h.call("start_sidecar"));
    // When the first child listens, the second probe finds it and the call spawns nothing.
    // Otherwise a second child replaces the first in the state, and only the held one is killed at
    // exit.
    if (c.until_listening) {
      EXPECT_EQ(again, json({{"already_running", true}, {"started", true}}));
      EXPECT_EQ(held(h)->id(), pid);
      exit_and_check_killed(pid);
    } else {
      ASSERT_TRUE(again.contains("pid"));
      const auto second = again["pid"].get<std::uint32_t>();
      children_.add(static_cast<pid_t>(second));
      EXPECT_NE(second, pid);
      EXPECT_EQ(held(h)->id(), second);
      exit_and_check_killed(second);
      EXPECT_TRUE(testing::running(static_cast<pid_t>(pid))) << "a released child is never killed";
    }
  }
}

// Each probe holds one stalled connection until its time-out. This case therefore takes about 5 s
// of real time.
TEST_F(StartSidecar, ProbeGivesUpOnAServerThatNeverAnswers) {
  // Something holds the port and never answers: the probe before the spawn and
  // the one after it both run into their time-outs (the real 2 s and 3 s).
  auto server = scripted_server({kStalls});
  CoreHarness& h = harness(server->port(), false);
  testing::write_fake_script(executable(), {"idle"});
  const json result = started(h.call("start_sidecar"));
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["healthy"], false);
  const auto pid = result["pid"].get<std::uint32_t>();
  children_.add(static_cast<pid_t>(pid));
  EXPECT_EQ(held(h)->id(), pid);
  exit_and_check_killed(pid);
}

TEST_F(StartSidecar, ConnectionClosedWithoutAnswerIsNoAnswer) {
  auto server = scripted_server({kCloses});
  CoreHarness& h = harness(server->port(), false);
  testing::write_fake_script(executable(), {"idle"});
  const json result = started(h.call("start_sidecar"));
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["healthy"], false);
  const auto pid = result["pid"].get<std::uint32_t>();
  children_.add(static_cast<pid_t>(pid));
  // A connection closed without an answer counts as no answer: the start spawns, and the probe
  // after the spawn fails too.
  EXPECT_EQ(server->connections(), 2) << "one probe before the spawn, one after";
  exit_and_check_killed(pid);
}

// start_sidecar checks only the executable. The model file matters only to the auto-start.
TEST_F(StartSidecar, ModelFileIsNotNeeded) {
  const int port = testing::unused_port();
  CoreHarness& h = harness(port, true);
  testing::write_fake_script(executable(), {"serve", std::to_string(port), "200"});
  ASSERT_FALSE(fs::exists(model()));
  const json result = started(h.call("start_sidecar"));
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result,
            json::parse(fmt::format(R"({{"healthy":true,"pid":{},"started":true}})", result["pid"].get<int>())));
  children_.add(result["pid"].get<pid_t>());
  exit_and_check_killed(result["pid"].get<std::uint32_t>());
}

// Each call's wait increments arrived and then blocks, for up to 30 s, until both calls have
// spawned. Which call stores its child last is left open, so the test accepts either pid as the
// held one and checks that the other is left running.
TEST_F(StartSidecar, TwoAtOnceStartTwoAndHoldTheLater) {
  // Both calls wait after their spawn until the other has spawned too, so
  // neither child answers before both exist.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto gate = std::make_shared<Gate>();
  SidecarOptions options = options_for(testing::unused_port(), sleeps_, false);
  options.sleep = [gate](std::chrono::milliseconds) {
    std::unique_lock lock(gate->mutex);
    ++gate->arrived;
    gate->cv.notify_all();
    EXPECT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->arrived >= 2; }));
  };
  h_ = std::make_unique<CoreHarness>("", true, options);
  h_->setup();
  testing::write_fake_script(executable(), {"idle"});

  auto first = h_->call_async("start_sidecar");
  auto second = h_->call_async("start_sidecar");
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  const json a = started(first.get());
  const json b = started(second.get());
  ASSERT_TRUE(a.is_object() && b.is_object());
  const auto pid_a = a["pid"].get<pid_t>();
  const auto pid_b = b["pid"].get<pid_t>();
  children_.add(pid_a);
  children_.add(pid_b);
  EXPECT_NE(pid_a, pid_b);
  EXPECT_TRUE(testing::running(pid_a));
  EXPECT_TRUE(testing::running(pid_b));

  ASSERT_TRUE(held(*h_).has_value());
  const pid_t kept = held(*h_)->pid;
  ASSERT_TRUE(kept == pid_a || kept == pid_b);
  const pid_t released = kept == pid_a ? pid_b : pid_a;
  exit_and_check_killed(static_cast<std::uint32_t>(kept));
  EXPECT_TRUE(testing::running(released)) << "the earlier child is never killed";
}

// ---------------------------------------------------------------------------

class Autostart : public StartSidecar {
 protected:
  // Calls the auto-start directly on the data directory, apart from the thread that the setup step
  // starts.
  void run_autostart() { autostart_sidecar(h_->app(), h_->data_dir()); }
  std::string starting_line() const { return "[zelka-desktop] Starting sidecar: " + quoted_path(executable()); }
};

// Each case lacks at least one file: both, the executable, or the model. Every case gives a second
// skip line, holds nothing and records no wait.
TEST_F(Autostart, SkipsWhenASetupFileIsMissing) {
  const struct {
    bool model;
    bool executable;
  } cases[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "model " << c.model << ", executable " << c.executable);
    CoreHarness& h = harness(testing::unused_port(), false);
    h.log().wait_for(1);  // the setup step's own auto-start
    if (c.model) testing::write_file(model(), "model");
    if (c.executable) testing::write_fake_script(executable(), {"idle"});
    run_autostart();
    EXPECT_THAT(h.log().lines(), ElementsAre(kSkipLine, kSkipLine));
    EXPECT_FALSE(held(h).has_value());
    EXPECT_THAT(sleeps_->taken(), IsEmpty());
    handle_run_event(*h.app(), RunEvent::kExit);
    // The exit event only logs when a child is held.
    EXPECT_EQ(h.log().lines().size(), 2u) << "exit with nothing held logs nothing";
  }
}

// The log reads skip, starting, started with the pid, then a health line. The health line is OK
// for a 2xx answer and FAILED for any other HTTP answer. A child that never listens gives no
// answer at all, and then no health line is logged.
TEST_F(Autostart, StartsTheServerAndLogsItsHealth) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool until_listening;
    std::optional<std::string> health_line;
  } cases[] = {
      {"healthy", {"serve", "{port}", "200"}, true, "[zelka-desktop] Sidecar health: OK"},
      {"answers 503", {"serve", "{port}", "503"}, true, "[zelka-desktop] Sidecar health: FAILED"},
      {"answers 404", {"serve", "{port}", "404"}, true, "[zelka-desktop] Sidecar health: FAILED"},
      {"never listens", {"idle"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sleeps_->asked.clear();
    const int port = testing::unused_port();
    CoreHarness& h = harness(port, c.until_listening);
    h.log().wait_for(1);
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a == "{port}") a = std::to_string(port);
    }
    testing::write_file(model(), "any bytes");
    testing::write_fake_script(executable(), args);

    run_autostart();
    ASSERT_TRUE(held(h).has_value());
    const std::uint32_t pid = held(h)->id();
    children_.add(static_cast<pid_t>(pid));
    std::vector<std::string> expected = {kSkipLine, starting_line(),
                                         fmt::format("[zelka-desktop] Sidecar started (PID {})", pid)};
    if (c.health_line) expected.push_back(*c.health_line);
    EXPECT_EQ(h.log().lines(), expected);
    EXPECT_THAT(sleeps_->taken(), ElementsAre(3000ms));
    exit_and_check_killed(pid);
  }
}

// Unlike start_sidecar, the auto-start does not probe before spawning. It spawns anyway, and the
// server already on the port answers the probe after the spawn, giving four lines ending in OK.
TEST_F(Autostart, SpawnsEvenWhenAServerAlreadyAnswers) {
  testing::HttplibServer server;
  server.routes().Get("/health", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.start();
  CoreHarness& h = harness(server.port(), false);
  h.log().wait_for(1);
  testing::write_file(model(), "m");
  testing::write_fake_script(executable(), {"idle"});
  run_autostart();
  ASSERT_TRUE(held(h).has_value());
  const std::uint32_t pid = held(h)->id();
  children_.add(static_cast<pid_t>(pid));
  EXPECT_EQ(h.log().lines().back(), "[zelka-desktop] Sidecar health: OK");
  EXPECT_EQ(h.log().lines().size(), 4u);
  exit_and_check_killed(pid);
}

// A spawn failure is logged right after the starting line. Nothing is held and no wait is
// recorded.
TEST_F(Autostart, SpawnFailureIsLogged) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string line;
  } cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); },
       "[zelka-desktop] Failed to start sidecar: Permission denied (os error 13)"},
      {"not executable", [](const fs::path& p) { testing::write_with_mode(p, "#!/bin/sh\n", 0600); },
       "[zelka-desktop] Failed to start sidecar: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreHarness& h = harness(testing::unused_port(), false);
    h.log().wait_for(1);
    testing::write_file(model(), "m");
    c.make(executable());
    run_autostart();
    EXPECT_THAT(h.log().lines(), ElementsAre(kSkipLine, starting_line(), c.line));
    EXPECT_FALSE(held(h).has_value());
    EXPECT_THAT(sleeps_->taken(), IsEmpty());
  }
}

TEST_F(Autostart, OddPathIsEscapedInTheLog) {
  CoreHarness& h = harness(testing::unused_port(), false);
  h.log().wait_for(1);
  const fs::path odd = h.data_dir() / "we\"ird\\dir\nx";
  fs::create_directories(odd);
  testing::write_file(odd / "desktop.litertlm", "m");
  testing::write_fake_script(odd / "litert-sidecar", {"idle"});
  autostart_sidecar(h.app(), odd);
  const auto lines = h.log().lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "[zelka-desktop] Starting sidecar: \"" + h.data_dir().string() + "/we\\\"ird\\\\dir\\nx/litert-sidecar\"");
  ASSERT_TRUE(held(h).has_value());
  children_.add(held(h)->pid);
  exit_and_check_killed(held(h)->id());
}

// With both files present before setup, the setup's own auto-start thread spawns the child. The
// log then starts with the starting line instead of the skip line.
TEST_F(Autostart, SetupStartsTheThread) {
  // Both files present before the setup step: its thread starts the server.
  const int port = testing::unused_port();
  h_ = std::make_unique<CoreHarness>("", true, options_for(port, sleeps_, true));
  fs::create_directories(h_->data_dir());
  testing::write_file(model(), "m");
  testing::write_fake_script(executable(), {"serve", std::to_string(port), "200"});
  h_->setup();
  // wait_for(3) waits for the thread's three lines, because the auto-start runs apart from the
  // test.
  const auto lines = h_->log().wait_for(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], starting_line());
  ASSERT_TRUE(held(*h_).has_value());
  const std::uint32_t pid = held(*h_)->id();
  children_.add(static_cast<pid_t>(pid));
  EXPECT_EQ(lines[1], fmt::format("[zelka-desktop] Sidecar started (PID {})", pid));
  EXPECT_EQ(lines[2], "[zelka-desktop] Sidecar health: OK");
  exit_and_check_killed(pid);
}

// ---------------------------------------------------------------------------

class RunEvents : public StartSidecar {};

// kReady and kExitRequested leave the held child alone, and only kExit kills it. A second exit
// finds nothing held and logs nothing.
TEST_F(RunEvents, OnlyTheExitActs) {
  CoreHarness& h = harness(testing::unused_port(), false);
  h.log().wait_for(1);
  testing::write_fake_script(executable(), {"idle"});
  auto child = spawn_background(executable());
  ASSERT_TRUE(child) << child.error();
  children_.add(child->pid);
  **h.state().sidecar_process.lock() = *child;

  for (RunEvent e : {RunEvent::kReady, RunEvent::kExitRequested}) {
    handle_run_event(*h.app(), e);
    EXPECT_EQ(h.log().lines().size(), 1u);
    ASSERT_TRUE(held(h).has_value());
    EXPECT_EQ(held(h)->pid, child->pid);
    EXPECT_TRUE(testing::running(child->pid));
  }
  exit_and_check_killed(child->id());
  // A second exit finds nothing held.
  handle_run_event(*h.app(), RunEvent::kExit);
  EXPECT_EQ(h.log().lines().size(), 2u);
}

// The script puts a grandchild in a process group of the server's own and writes the grandchild's
// pid to a file. The exit must end that grandchild too.
TEST_F(RunEvents, ExitKillsTheGroupTheServerMadeForItself) {
  CoreHarness& h = harness(testing::unused_port(), false);
  h.log().wait_for(1);
  const fs::path pid_file = h.data_dir() / "grandchild.pid";
  testing::write_fake_script(executable(), {"group", pid_file.string()});
  auto child = spawn_background(executable());
  ASSERT_TRUE(child) << child.error();
  children_.add(child->pid);
  **h.state().sidecar_process.lock() = *child;

  pid_t grandchild = 0;
  // Polls for up to 3000 × 10 ms = 30 s. A failed read from an empty or missing file leaves 0, so
  // the loop retries.
  for (int i = 0; i < 3000 && grandchild == 0; ++i) {
    std::ifstream(pid_file) >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(testing::running(grandchild));

  exit_and_check_killed(child->id());
  EXPECT_TRUE(testing::wait_ended(grandchild)) << "the server's own group is killed too";
  // If the grandchild outlived the exit, it is killed here so that the test leaves no process
  // behind.
  if (testing::running(grandchild)) ::kill(grandchild, SIGKILL);
}

// The child exits with status 7 on its own but stays uncollected, so its pid cannot be reused. The
// exit still logs the kill line and clears the held slot, and reap_now then reports the exit code
// 7 rather than a SIGKILL.
TEST_F(RunEvents, ExitAfterTheServerEndedOnItsOwn) {
  CoreHarness& h = harness(testing::unused_port(), false);
  h.log().wait_for(1);
  testing::write_with_mode(executable(), "#!/bin/sh\nexit 7\n", 0755);
  auto child = spawn_background(executable());
  ASSERT_TRUE(child) << child.error();
  children_.add(child->pid);
  **h.state().sidecar_process.lock() = *child;
  ASSERT_TRUE(testing::wait_ended(child->pid));

  handle_run_event(*h.app(), RunEvent::kExit);
  EXPECT_THAT(h.log().lines(), ElementsAre(kSkipLine, killing_line(child->id())));
  EXPECT_FALSE(held(h).has_value());
  // Never collected until now, so its id was not reused: the kills had no effect.
  const auto status = children_.reap_now(child->pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
}

}  // namespace
}  // namespace zelka
