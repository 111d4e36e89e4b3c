// download_setup_file on a host that moves the downloads to another service
// and brings its own runtime digest (the dev bridge): the command must fetch
// from that service and check the executable against that digest, and a host
// without overrides must keep the built-in ones.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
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

using testing::CoreHarness;
using testing::events_of;
using testing::HttplibServer;
using testing::pattern;
using testing::read_file;
using testing::wait_for;
namespace fs = std::filesystem;

// A download service on a free loopback port that records what was asked.
class FileService {
 public:
  FileService() {
    server_.routes().Get("/models/desktop.litertlm", [this](const httplib::Request& req, httplib::Response& res) {
      record(req.target);
      res.set_content(model_, "application/octet-stream");
    });
    server_.routes().Get(R"(/sidecar/linux/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req.target);
      res.set_content(sidecar_, "application/octet-stream");
    });
    server_.start();
  }

  std::string base() const { return server_.url(""); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  const std::string& model() const { return model_; }
  const std::string& sidecar() const { return sidecar_; }

 private:
  void record(const std::string& target) {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }

  HttplibServer server_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::string model_ = pattern(150000, 3);
  std::string sidecar_ = pattern(4000, 4);
};

bool finished(const CoreHarness& h, const std::string& key) {
  const auto ev = events_of(h, key);
  return !ev.done.empty() || !ev.errors.empty();
}

TEST(DownloadOverrides, TheCommandFetchesFromTheGivenServiceAndChecksTheGivenDigest) {
  struct Case {
    std::string name;
    std::string key;
    // The digest the host brings: "" none, "right" the served bytes' digest,
    // anything else taken as it is.
    std::optional<std::string> digest;
    std::string target;
    std::string error;  // empty: the download must succeed
  };
  const std::string wrong(64, 'a');
  const Case cases[] = {
      {"model, no digest needed", "model", std::nullopt, "/models/desktop.litertlm", ""},
      {"runtime with its own digest", "sidecar", "right", "/sidecar/linux/litert-sidecar", ""},
      {"runtime with the digest in capitals", "sidecar", "RIGHT", "/sidecar/linux/litert-sidecar", ""},
      {"runtime with another digest", "sidecar", wrong, "/sidecar/linux/litert-sidecar",
       "Verification failed: checksum mismatch"},
      {"runtime with an empty digest", "sidecar", "", "/sidecar/linux/litert-sidecar",
       "Verification failed: no checksum configured for the runtime download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileService service;
    DownloadOverrides overrides{.base_url = service.base(), .sidecar_sha256 = std::nullopt};
    if (c.digest == "right") {
      overrides.sidecar_sha256 = sha256_hex(service.sidecar());
    } else if (c.digest == "RIGHT") {
      std::string upper = sha256_hex(service.sidecar());
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      overrides.sidecar_sha256 = upper;
    } else {
      overrides.sidecar_sha256 = c.digest;
    }
    CoreHarness h({}, true, {}, overrides);

    auto answer = h.call("download_setup_file", {{"fileKey", c.key}, {"filename", nullptr}});
    ASSERT_TRUE(answer.ok) << answer.json_or_error;
    ASSERT_TRUE(wait_for([&] { return finished(h, c.key); }));
    testing::wait_until_tasks_let_go(h);

    EXPECT_EQ(service.targets(), std::vector<std::string>{c.target});
    const auto ev = events_of(h, c.key);
    const fs::path target = h.data_dir() / (c.key == "model" ? kModelFileName : kSidecarFileName);
    if (c.error.empty()) {
      ASSERT_TRUE(ev.errors.empty()) << ev.errors[0];
      ASSERT_EQ(ev.done.size(), 1u);
      EXPECT_EQ(read_file(target), c.key == "model" ? service.model() : service.sidecar());
    } else {
      ASSERT_EQ(ev.errors.size(), 1u);
      EXPECT_EQ(ev.errors[0], c.error);
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST(DownloadOverrides, AHostWithoutOverridesKeepsTheBuiltInOnes) {
  CoreHarness h;
  const DownloadOverrides& overrides = h.app()->download_overrides();
  EXPECT_FALSE(overrides.base_url.has_value());
  EXPECT_FALSE(overrides.sidecar_sha256.has_value());
  // The model's address is the built-in one: the answer names no address, so
  // the URL the command would build is checked through the same function.
  auto choice = choose_setup_file("model", std::nullopt, overrides.base_url.value_or(download_base_url()));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->url, download_base_url() + "/models/desktop.litertlm");
}

}  // namespace
}  // namespace zelka
