/*
 * Builds a CoreApp for tests over a data directory inside the harness's own temporary directory,
 * or over one passed in, and routes the app's outputs back to the harness. Events the app sends go
 * into a mutex-guarded list. The model server's log goes to a LogLines object that the app shares
 * by pointer, unless the options bring their own sink. setup() runs the app's start-up and turns
 * an error into a test failure. call_async looks a command up in a program built fresh from the
 * app and fulfils a future through the answerer; call waits on that future for at most 60 s.
 */
#include "core_harness.h"

#include <gtest/gtest.h>

#include "app_core/startup.h"

namespace zelka::testing {

void LogLines::add(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  changed_.notify_all();
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogLines::wait_for(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups; after 60 s the lines are returned even if there
  // are fewer than count, so the caller must check the size.
  changed_.wait_for(lock, std::chrono::seconds(60), [&] { return lines_.size() >= count; });
  return lines_;
}

CoreHarness::CoreHarness(std::string api_key, bool resolvable, SidecarOptions sidecar, DownloadOverrides downloads)
    : CoreHarness(HarnessOptions{.api_key = std::move(api_key),
                                 .data_dir = {},
                                 .remote_service = {},
                                 .resolvable = resolvable,
                                 .sidecar = std::move(sidecar),
                                 .downloads = std::move(downloads)}) {}

CoreHarness::CoreHarness(HarnessOptions options) {
  data_dir_ = options.data_dir.empty() ? temp_.path() / "data" / "com.tarnwick.zelka-desktop" : options.data_dir;
  CoreAppOptions app_options;
  // The lambda copies the shared pointer, so the sink stays alive for a thread that outlives the
  // harness.
  if (!options.sidecar.log) options.sidecar.log = [log = log_](std::string_view line) { log->add(line); };
  app_options.sidecar = std::move(options.sidecar);
  app_options.api_key = std::move(options.api_key);
  app_options.downloads = std::move(options.downloads);
  // Captures this, so events are recorded only while the harness exists; app_ is declared last, so
  // it is destroyed first.
  app_options.send_event = [this](std::string_view name, std::string payload) {
    std::lock_guard lock(events_mutex_);
    events_.push_back({std::string(name), std::move(payload)});
  };
  if (options.resolvable) {
    app_options.data_dir_resolver = [dir = data_dir_]() -> Result<std::filesystem::path> { return dir; };
  } else {
    app_options.data_dir_resolver = []() -> Result<std::filesystem::path> { return make_error("unknown path"); };
  }
  app_options.remote_service = std::move(options.remote_service);
  app_ = std::make_shared<CoreApp>(std::move(app_options));
}

void CoreHarness::setup() {
  ::testing::internal::CaptureStderr();
  // Standard error is captured and discarded only around setup_app; the assertion comes after the
  // capture has ended.
  auto done = setup_app(app_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
}

std::future<ipc::Answer> CoreHarness::call_async(const std::string& name, const nlohmann::json& args) {
  auto promise = std::make_shared<std::promise<ipc::Answer>>();
  auto future = promise->get_future();
  // The promise is shared, so the answerer, wherever it is copied, can still fulfil the future
  // after call_async has returned.
  const ipc::Answerer answerer([promise](ipc::Answer answer) { promise->set_value(std::move(answer)); });
  const std::shared_ptr<ipc::Program> commands = program();
  const ipc::Program::Command* command = commands->find(name);
  if (command == nullptr) {
    answerer.fail("not taken");
  } else {
    commands->start(*command, args, answerer);
  }
  return future;
}

ipc::Answer CoreHarness::call(const std::string& name, const nlohmann::json& args) {
  auto future = call_async(name, args);
  // On a timeout the test is marked failed but goes on with an error answer instead of blocking.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was never answered";
    return ipc::Answer::error("no answer");
  }
  return future.get();
}

std::vector<RecordedEvent> CoreHarness::events() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

}  // namespace zelka::testing
