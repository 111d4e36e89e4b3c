#pragma once
// A CoreApp over a temporary data directory, with synchronous calls for tests.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "runtime/core_app.h"
#include "temp_dir.h"

namespace zelka::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

struct HarnessOptions {
  std::string api_key{};  // the start-up key, as if from ZELKA_API_KEY
  // An existing data directory to start on (a restart); empty: a fresh one in
  // the harness's own temporary directory.
  std::filesystem::path data_dir{};
  net::RemoteServiceOptions remote_service{};
};

class CoreHarness {
 public:
  // data_dir: where the store lives; nullopt makes the resolver fail.
  explicit CoreHarness(std::string api_key = {}, bool resolvable = true);
  explicit CoreHarness(HarnessOptions options);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path conversations_dir() const { return data_dir_ / "conversations"; }
  const AppHandlePtr& app() const { return app_; }
  AppState& state() { return app_->state(); }

  // Runs setup_app (the store, the key) and fails the test on an error.
  void setup();

  // Dispatches and waits for the answer. "not taken" when the dispatcher
  // refused the name.
  CommandAnswer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  // Dispatches without waiting.
  std::future<CommandAnswer> call_async(const std::string& name,
                                        const nlohmann::json& args = nlohmann::json::object());

  std::vector<RecordedEvent> events() const;

 private:
  TempDir temp_;
  std::filesystem::path data_dir_;
  mutable std::mutex events_mutex_;
  std::vector<RecordedEvent> events_;
  AppHandlePtr app_;  // last: its tasks use everything above
};

}  // namespace zelka::testing
