#pragma once
// The application shell over GTK3 and WebKitGTK: the application object, the
// window, the URI scheme that serves the embedded interface, and the GTK host
// of the IPC router. As a host it carries the page's messages to the router
// and the answers and events back on the main thread, and runs the built-in
// commands that need GTK; the protocol itself, and the program's commands,
// are the router's.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc/router.h"
#include "shell/embedded_parts.h"
#include "shell/resources.h"
#include "util/result.h"

namespace zelka::shell {

class AppEvents;
class AppWindow;
class Shell;
class ThemeWatcher;

// Runs once on the main thread after the window exists; an error stops start-up.
using SetupStep = std::function<Result<void>()>;
// Sends an event of the program to the pages; callable from any thread.
using EventSender = std::function<void(std::string_view event, std::string payload_json)>;

// A call of one of the shell's built-ins, on the main thread, with the window
// it came from. The handler answers through `answer`, now or later.
struct WindowCall : ipc::BuiltinCall {
  Shell& shell;
  AppWindow& window;
};
using BuiltinHandler = std::function<void(WindowCall&)>;

// The built-in commands of one family ("window", "opener", ...).
struct BuiltinFamily {
  std::string name;
  std::vector<std::pair<std::string, BuiltinHandler>> commands;
};

class Builder {
 public:
  // Every family of built-ins in the registry (families/families.h).
  Builder();

  // Adds a family, or replaces the commands of the same names (tests give the
  // URL opener a launcher of their own).
  Builder& builtins(BuiltinFamily family);
  // The program's commands, which the router runs on the program's workers.
  Builder& commands(std::shared_ptr<ipc::Program> program);
  Builder& setup(SetupStep step);

  // Where the program sends its events. Usable before build(): events sent
  // before the shell exists are dropped, as there is no window to see them.
  EventSender event_sender() const;

  Result<std::shared_ptr<Shell>> build(EmbeddedParts embedded);

 private:
  std::shared_ptr<ipc::RouterSlot> events_;
  std::unordered_map<std::string, BuiltinHandler> builtins_;
  std::shared_ptr<ipc::Program> program_;
  SetupStep setup_;
};

class Shell final : public ipc::Host, public std::enable_shared_from_this<Shell> {
 public:
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application until it quits (last window closed, or SIGTERM,
  // SIGINT or SIGHUP): `on_ready` runs after the setup step, `on_exit` after
  // the loop. Returns the exit status.
  int run(const std::function<void()>& on_ready, const std::function<void()>& on_exit);

  // The ready sequence: creates the configured windows, which start loading,
  // then runs the setup step. `app` may be null (tests drive GTK themselves).
  Result<void> ready(GtkApplication* app);

  // ipc::Host: both move to the main thread.
  void run_builtin(ipc::BuiltinCall call) override;
  void deliver(ipc::PageEvent event) override;

  // An event of the shell to the page of window `label`, if it listens.
  void send_event_to(const std::string& label, std::string_view event, std::string payload_json);

  AppWindow* window(std::string_view label) const;
  std::vector<AppWindow*> windows() const;
  const EmbeddedParts& embedded() const { return embedded_; }
  // What the pages hold through built-ins; main thread only.
  ResourceTable& resources() { return resources_; }
  // The pages' application-event listeners; exists from ready() on.
  AppEvents& app_events() { return *app_events_; }
  // The page of window `label` is gone (the window closed or loaded another
  // document): what it held through built-ins is let go.
  void page_gone(const std::string& label);

  // How many calls wait for their answer to reach the page (tests check that
  // every call is answered).
  std::size_t pending_calls() const { return pending_->load(); }

 private:
  friend class Builder;
  friend class AppWindow;

  Shell(EmbeddedParts embedded, std::unordered_map<std::string, BuiltinHandler> builtins, SetupStep setup);

  void on_message(AppWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);

  EmbeddedParts embedded_;
  std::unordered_map<std::string, BuiltinHandler> builtins_;
  SetupStep setup_;
  std::shared_ptr<ipc::Router> router_;
  std::shared_ptr<std::atomic<std::size_t>> pending_ = std::make_shared<std::atomic<std::size_t>>(0);
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<AppWindow>, std::less<>> windows_;
  std::unique_ptr<ThemeWatcher> theme_;
  ResourceTable resources_;
  std::unique_ptr<AppEvents> app_events_;
};

}  // namespace zelka::shell
