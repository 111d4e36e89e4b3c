// download_setup_file end to end: the command builds its URL from the
// built-in download base, which a default build points at a loopback port.
// This test serves that port itself, so the whole path (argument reading,
// URL, background task, events, status afterwards) runs for real. A build
// whose base is not plain loopback http skips it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/remote_service.h"
#include "core_harness.h"
#include "download_support.h"
#include "servers.h"
#include "setup/downloads.h"
#include "setup/setup_files.h"
#include "setup/sha256.h"

namespace zelka {
namespace {

using json = nlohmann::json;
using testing::CoreHarness;
using testing::events_of;
using testing::pattern;
using testing::read_file;
using testing::wait_for;
namespace fs = std::filesystem;

std::optional<int> builtin_loopback_port() {
  const std::string base = download_base_url();
  const std::string prefix = "http://127.0.0.1:";
  // rfind from position 0 can match only at the start, so this is a starts-with test.
  if (base.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string digits = base.substr(prefix.size());
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(digits);
}

// The remote service's download paths on the built-in port.
class BuiltinService {
 public:
  // Handlers record each request target under mutex_, because cpp-httplib runs them on its own
  // threads while the test reads targets() from the test thread.
  BuiltinService() {
    server_.Get("/models/desktop.litertlm", [this](const httplib::Request& req, httplib::Response& res) {
      record(req.target);
      // Once hold_model was set, the model answer blocks until let_go or the destructor releases
      // the gate, or 60 s pass.
      if (hold_model_) gate_.wait();
      res.set_content(model_, "application/octet-stream");
    });
    server_.Get(R"(/sidecar/linux/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req.target);
      res.set_content(sidecar_, "application/octet-stream");
    });
  }
  // The gate is released before stop so a held model handler can finish and the listener thread
  // can be joined.
  ~BuiltinService() {
    gate_.release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Must bind the fixed built-in port rather than a free one, so it returns false when the port is
  // taken and the caller skips.
  bool start(int port) {
    if (!server_.bind_to_port("127.0.0.1", port)) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }

  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  // Called before start; atomic because the handler reads it on a server thread.
  void hold_model() { hold_model_ = true; }
  void let_go() { gate_.release(); }
  const std::string& model() const { return model_; }
  const std::string& sidecar() const { return sidecar_; }

 private:
  void record(const std::string& target) {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }

  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::atomic<bool> hold_model_{false};
  testing::Release gate_;
  // The 300000 model bytes are what the status check later reports as 0.3 MB.
  std::string model_ = pattern(300000, 1);
  std::string sidecar_ = pattern(2000, 2);
};

// A macro because GTEST_SKIP must return from the test body itself. It also declares port in the
// caller's scope, so it can be used once per scope, such as once per loop iteration.
#define START_BUILTIN_SERVICE(service)                                                                   \
  const auto port = builtin_loopback_port();                                                             \
  if (!port) GTEST_SKIP() << "the built-in download base is not loopback http: " << download_base_url(); \
  if (!(service).start(*port)) GTEST_SKIP() << "port " << *port << " is in use"

TEST(DownloadCommand, ModelDownloadsInTheBackgroundAndStatusFollows) {
  CoreHarness h;
  BuiltinService service;
  START_BUILTIN_SERVICE(service);

  // The filename of a model request is ignored, whatever it holds.
  auto a = h.call("download_setup_file", {{"fileKey", "model"}, {"filename", "x/../y"}});
  ASSERT_TRUE(a.ok) << a.json_or_error;
  EXPECT_EQ(a.json_or_error, R"({"file_key":"model","filename":"desktop.litertlm","started":true})");

  // Waits for either outcome, so an error is reported by the next assertion instead of showing up
  // as a timeout.
  ASSERT_TRUE(wait_for([&] { return !events_of(h, "model").done.empty() || !events_of(h, "model").errors.empty(); }));
  const auto ev = events_of(h, "model");
  ASSERT_TRUE(ev.errors.empty()) << ev.errors[0];
  EXPECT_EQ(ev.done[0]["path"], (h.data_dir() / kModelFileName).string());
  EXPECT_EQ(read_file(h.data_dir() / kModelFileName), service.model());
  EXPECT_EQ(service.targets(), std::vector<std::string>{"/models/desktop.litertlm"});

  auto status = h.call("get_setup_status");
  ASSERT_TRUE(status.ok);
  // ready stays false because no sidecar was downloaded.
  EXPECT_EQ(status.json_or_error, R"({"model_exists":true,"model_size_mb":0.3,"ready":false,"sidecar_exists":false})");
  testing::wait_until_tasks_let_go(h);
}

TEST(DownloadCommand, SidecarNameIsOnePathSegmentAndTheDownloadIsChecked) {
  struct Case {
    json args;
    std::string answer;
    std::string target;  // as the server saw it
    std::string file_name;
  };
  // A null or absent filename gets the default name. A given name is sent as one path segment,
  // with space, ? and = percent-encoded in the target, while the local file name keeps them
  // unchanged.
  const Case cases[] = {
      {{{"fileKey", "sidecar"}, {"filename", nullptr}},
       R"({"file_key":"sidecar","filename":"litert-sidecar","started":true})",
       "/sidecar/linux/litert-sidecar",
       "litert-sidecar"},
      {{{"fileKey", "sidecar"}},
       R"({"file_key":"sidecar","filename":"litert-sidecar","started":true})",
       "/sidecar/linux/litert-sidecar",
       "litert-sidecar"},
      {{{"fileKey", "sidecar"}, {"filename", "my tool?v=1"}},
       R"({"file_key":"sidecar","filename":"my tool?v=1","started":true})",
       "/sidecar/linux/my%20tool%3Fv%3D1",
       "my tool?v=1"},
  };
  for (const Case& c : cases) {
    CoreHarness h;
    BuiltinService service;
    START_BUILTIN_SERVICE(service);
    auto a = h.call("download_setup_file", c.args);
    ASSERT_TRUE(a.ok) << a.json_or_error;
    EXPECT_EQ(a.json_or_error, c.answer);
    ASSERT_TRUE(wait_for([&] {
      const auto ev = events_of(h, "sidecar");
      return !ev.done.empty() || !ev.errors.empty();
    }));
    testing::wait_until_tasks_let_go(h);
    EXPECT_EQ(service.targets(), std::vector<std::string>{c.target});

    // The build's pinned digest decides: none pinned refuses every runtime
    // download; a pin that matches these test bytes cannot be.
    const auto ev = events_of(h, "sidecar");
    ASSERT_EQ(ev.errors.size(), 1u);
    EXPECT_TRUE(ev.done.empty());
    const std::string expected = pinned_sidecar_sha256().empty()
                                     ? "Verification failed: no checksum configured for the runtime download"
                                     : "Verification failed: checksum mismatch";
    EXPECT_EQ(ev.errors[0], expected);
    // Neither the final file nor a .part leftover may remain after a refused download.
    EXPECT_FALSE(fs::exists(h.data_dir() / c.file_name));
    EXPECT_FALSE(testing::exists_no_follow(h.data_dir() / (c.file_name + ".part")));
    EXPECT_NE(pinned_sidecar_sha256(), sha256_hex(service.sidecar()));
  }
}

TEST(DownloadCommand, ASecondCallForARunningKeyAnswersStartedAndOnlyLogs) {
  CoreHarness h;
  BuiltinService service;
  // Called before start so the first model request stalls in the handler, keeping that download
  // active when the second call arrives.
  service.hold_model();
  START_BUILTIN_SERVICE(service);

  auto first = h.call("download_setup_file", {{"fileKey", "model"}});
  ASSERT_TRUE(first.ok);
  // Waits until the key is active and the server has seen the request, so the second call meets a
  // download that is still running.
  ASSERT_TRUE(wait_for([&] { return testing::key_active(h, "model") && !service.targets().empty(); }));

  ::testing::internal::CaptureStderr();
  auto second = h.call("download_setup_file", {{"fileKey", "model"}});
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.json_or_error, R"({"file_key":"model","filename":"desktop.litertlm","started":true})");
  // The second call's tasks (the command and its download) end on their own
  // while the first download still waits for the server: then only that one
  // holds the handle besides the harness.
  wait_for([&] { return h.app().use_count() <= 2; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[zelka-desktop] Download model failed: Download already in progress\n");
  EXPECT_TRUE(events_of(h, "model").names.empty()) << "nothing may be emitted for the refused download";
  EXPECT_TRUE(testing::key_active(h, "model"));

  // Releasing the gate lets the first download finish. Exactly one done event and one server
  // request show the second call started no download of its own.
  service.let_go();
  ASSERT_TRUE(wait_for([&] { return !events_of(h, "model").done.empty(); }));
  testing::wait_until_tasks_let_go(h);
  const auto ev = events_of(h, "model");
  EXPECT_EQ(ev.done.size(), 1u);
  EXPECT_TRUE(ev.errors.empty());
  EXPECT_EQ(service.targets().size(), 1u);
  EXPECT_TRUE(testing::no_key_active(h));
}

}  // namespace
}  // namespace zelka
