#pragma once
// The dev bridge: the embedded interface and the program's commands over
// loopback HTTP, so that an ordinary browser can drive the real native code.
// Assets are answered by the window's own serving rules, POST /ipc carries
// the same {"cmd","args"} message and {"ok"}/{"err"} envelope as the window's
// message handler, and GET /events streams every event the program emits.

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "event_stream.h"
#include "options.h"
#include "runtime/core_app.h"
#include "shell/assets/asset_store.h"
#include "shell/bundle/bundle.h"

namespace zelka::devbridge {

inline constexpr std::string_view kListenHost = "127.0.0.1";

class Bridge {
 public:
  // Builds the application (state, store, auto-start of the model server)
  // over options.data_dir. An error means the bridge cannot start.
  static Result<std::unique_ptr<Bridge>> create(const Options& options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds 127.0.0.1 on the configured port; returns the port, or an error.
  Result<int> bind();
  // Serves until stop(); returns whether it ended cleanly.
  bool serve();
  // Ends serve() and every event stream. Callable from any thread.
  void stop();
  // The exit of the program: ends the model server this run started.
  void exit_event();

  const AppHandlePtr& app() const { return app_; }
  EventHub& events() { return *events_; }

 private:
  Bridge(const Options& options, bundle::Bundle bundle, std::optional<std::string> test_hooks);

  void add_routes();
  bool allowed_request(const httplib::Request& req) const;
  std::string answer_ipc(const std::string& body);
  std::string answer_builtin(const std::string& cmd, const nlohmann::json& args);

  Options options_;
  bundle::Bundle bundle_;
  std::string window_label_;
  assets::AssetStore assets_;
  // Shared with the program's event sink, which tasks may call until the end.
  std::shared_ptr<EventHub> events_ = std::make_shared<EventHub>();
  AppHandlePtr app_;
  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> setup_status_held_{false};
  // Test-only scripts for every page (--serve-hooks), when asked for.
  std::optional<std::string> test_hooks_;

  // The page's event subscriptions, as the window keeps them: the answers of
  // event:listen and event:unlisten depend on them.
  std::mutex listeners_mutex_;
  std::map<std::string, std::set<std::uint32_t>, std::less<>> listeners_;
  std::uint32_t next_listener_id_ = 1;
};

}  // namespace zelka::devbridge
