#include "core_harness.h"

#include <gtest/gtest.h>

#include "runtime/setup.h"

namespace zelka::testing {

CoreHarness::CoreHarness(std::string api_key, bool resolvable) {
  data_dir_ = temp_.path() / "data" / "com.tarnwick.zelka-desktop";
  CoreAppOptions options;
  options.api_key = std::move(api_key);
  options.event_sink = [this](std::string_view name, std::string payload) {
    std::lock_guard lock(events_mutex_);
    events_.push_back({std::string(name), std::move(payload)});
  };
  if (resolvable) {
    options.data_dir_resolver = [dir = data_dir_]() -> Result<std::filesystem::path> { return dir; };
  } else {
    options.data_dir_resolver = []() -> Result<std::filesystem::path> { return make_error("unknown path"); };
  }
  app_ = std::make_shared<CoreApp>(std::move(options));
}

CoreHarness::CoreHarness(HarnessOptions options) {
  data_dir_ = options.data_dir.empty() ? temp_.path() / "data" / "com.tarnwick.zelka-desktop" : options.data_dir;
  CoreAppOptions app_options;
  app_options.api_key = std::move(options.api_key);
  app_options.event_sink = [this](std::string_view name, std::string payload) {
    std::lock_guard lock(events_mutex_);
    events_.push_back({std::string(name), std::move(payload)});
  };
  app_options.data_dir_resolver = [dir = data_dir_]() -> Result<std::filesystem::path> { return dir; };
  app_options.remote_service = std::move(options.remote_service);
  app_ = std::make_shared<CoreApp>(std::move(app_options));
}

void CoreHarness::setup() {
  ::testing::internal::CaptureStderr();
  auto done = setup_app(app_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
}

std::future<CommandAnswer> CoreHarness::call_async(const std::string& name, const nlohmann::json& args) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  const bool taken = invoke_command(app_, name, args, [promise](CommandAnswer answer) {
    promise->set_value(std::move(answer));
  });
  if (!taken) promise->set_value(CommandAnswer::error("not taken"));
  return future;
}

CommandAnswer CoreHarness::call(const std::string& name, const nlohmann::json& args) {
  auto future = call_async(name, args);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was never answered";
    return CommandAnswer::error("no answer");
  }
  return future.get();
}

std::vector<RecordedEvent> CoreHarness::events() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

}  // namespace zelka::testing
