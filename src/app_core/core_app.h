#pragma once
// The application handle used by every host of the native code: it owns the
// AppState and the task pool, and forwards events to the host's sink.

#include <functional>
#include <memory>

#include "app_core/task_pool.h"
#include "app_state/app_handle.h"

namespace zelka {

struct CoreAppOptions {
  std::string api_key;  // the start-up key (from ZELKA_API_KEY)
  // Delivers an event to every window; called from any thread.
  std::function<void(std::string_view event, std::string payload_json)> send_event;
  // Overrides the per-user data directory lookup (tests, the dev bridge).
  std::function<Result<std::filesystem::path>()> data_dir_resolver;
  // The local model server's address and waits (tests, the dev bridge).
  SidecarOptions sidecar;
  // The remote service's addresses and time limit; tests point them at a
  // loopback server and shorten the limit.
  account::RemoteServiceOptions remote_service{};
  // Another download service and sidecar digest (the dev bridge only).
  DownloadOverrides downloads;
};

class CoreApp final : public AppHandle {
 public:
  explicit CoreApp(CoreAppOptions options);

  AppState& state() override { return state_; }
  Result<std::filesystem::path> app_data_dir() const override;
  void send_event(std::string_view event, std::string payload_json) override;
  void spawn(std::function<void()> task,
             const std::function<void(const std::string& reason)>& not_started = {}) override;
  const SidecarOptions& sidecar_options() const override { return options_.sidecar; }
  const account::RemoteServiceOptions& remote_service() const override { return options_.remote_service; }
  const DownloadOverrides& download_overrides() const override { return options_.downloads; }

 private:
  CoreAppOptions options_;
  AppState state_;
  TaskPool pool_;  // last: its destructor waits for tasks that use the state
};

// ZELKA_API_KEY, or the empty text when it is unset or not valid UTF-8.
std::string api_key_from_environment();

}  // namespace zelka
