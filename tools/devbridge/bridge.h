#pragma once
// The dev bridge: the embedded interface and the program's commands over
// loopback HTTP, so that an ordinary browser can drive the real native code.
// Assets are answered by the window's own serving rules, POST /ipc hands the
// message to the same IPC router as the window's message handler and answers
// with its envelope, and GET /events streams the events the page listens to.

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "app_state/app_handle.h"
#include "assets/asset_store.h"
#include "bundle/bundle.h"
#include "event_stream.h"
#include "ipc/router.h"
#include "options.h"

namespace zelka::devbridge {

inline constexpr std::string_view kListenHost = "127.0.0.1";

// A host of the IPC router over loopback HTTP, for a page in a browser.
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

 private:
  Bridge(const Options& options, bundle::Bundle bundle, std::optional<std::string> test_hooks);

  void add_routes();
  bool allowed_request(const httplib::Request& req) const;

  Options options_;
  assets::AssetStore assets_;
  // The page stands in the window the configuration names first ("main"),
  // with that window's permissions.
  ipc::Page page_;
  // Shared with the host, which delivers events until the end.
  std::shared_ptr<EventHub> events_ = std::make_shared<EventHub>();
  AppHandlePtr app_;
  std::shared_ptr<ipc::Host> host_;
  std::shared_ptr<ipc::Router> router_;
  httplib::Server server_;
  // The socket the server listens on, once bind() has made it.
  int listen_socket_ = -1;
  int port_ = 0;
  // Test-only scripts for every page (--serve-hooks), when asked for.
  std::optional<std::string> test_hooks_;
};

}  // namespace zelka::devbridge
