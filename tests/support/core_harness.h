#pragma once
// A CoreApp over a temporary data directory, with synchronous calls for tests.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_core/core_app.h"
#include "commands/commands.h"
#include "ipc/answer.h"
#include "temp_dir.h"

namespace zelka::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

// The model server's log lines, kept apart from standard error. Shared with
// the app's options, so a detached auto-start thread that outlives the
// harness still has somewhere to write.
class LogLines {
 public:
  void add(std::string_view line);
  std::vector<std::string> lines() const;
  // Waits until `count` lines have arrived, at most 60 s; returns the lines.
  std::vector<std::string> wait_for(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

struct HarnessOptions {
  std::string api_key{};  // the start-up key, as if from ZELKA_API_KEY
  // An existing data directory to start on (a restart); empty: a fresh one in
  // the harness's own temporary directory.
  std::filesystem::path data_dir{};
  account::RemoteServiceOptions remote_service{};
  // false makes the data directory resolver fail.
  bool resolvable = true;
  // The model server's log goes to log() unless this brings its own sink.
  SidecarOptions sidecar{};
  // Another download service and runtime digest.
  DownloadOverrides downloads{};
};

class CoreHarness {
 public:
  // resolvable = false makes the data directory resolver fail. The model
  // server's log goes to log() unless `sidecar` brings its own sink.
  // resolvable = false makes the data directory resolver fail. The model
  // server's log goes to log() unless `sidecar` brings its own sink;
  // `downloads` moves the setup downloads to another service.
  explicit CoreHarness(std::string api_key = {}, bool resolvable = true, SidecarOptions sidecar = {},
                       DownloadOverrides downloads = {});
  explicit CoreHarness(HarnessOptions options);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path conversations_dir() const { return data_dir_ / "conversations"; }
  const AppHandlePtr& app() const { return app_; }
  AppState& state() { return app_->state(); }

  // Runs setup_app (the store, the key) and fails the test on an error.
  void setup();

  // The program's commands over this harness's app. Made per use: the tests
  // count who holds the app, and only calls under way may.
  std::shared_ptr<ipc::Program> program() const { return make_program(app_); }

  // Starts a command and waits for the answer. "not taken" when the name is
  // none of the commands.
  ipc::Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  // Starts a command without waiting.
  std::future<ipc::Answer> call_async(const std::string& name, const nlohmann::json& args = nlohmann::json::object());

  std::vector<RecordedEvent> events() const;
  const LogLines& log() const { return *log_; }

 private:
  TempDir temp_;
  std::filesystem::path data_dir_;
  mutable std::mutex events_mutex_;
  std::vector<RecordedEvent> events_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  AppHandlePtr app_;  // last: its tasks use everything above
};

}  // namespace zelka::testing
