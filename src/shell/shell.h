#pragma once
// The application shell over GTK3 and WebKitGTK: the application object, the
// window, the URI scheme that serves the embedded interface, and the IPC
// bridge with its built-in commands. It knows nothing of conversations: the
// program's own commands go to the dispatcher it is given.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/dispatcher.h"
#include "shell/context.h"
#include "shell/ipc_reply.h"
#include "types/app_handle.h"
#include "runtime/run_event.h"
#include "util/result.h"

namespace zelka::shell {

class AppWindow;
class Shell;
class ThemeWatcher;

// Hands a program command to the program; false when the name is not one of
// its commands.
using Dispatcher = std::function<bool(std::string_view name, nlohmann::json args, CommandReply reply)>;
// Runs once on the main thread after the window exists; an error stops start-up.
using SetupStep = std::function<Result<void>()>;
using RunEventHandler = std::function<void(RunEvent)>;
// Delivers an event to every window; callable from any thread.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;

// One call of a built-in command, on the main thread. The handler answers
// through `respond`, now or later.
struct BuiltinCall {
  Shell& shell;
  AppWindow& window;
  const std::string& name;
  const nlohmann::json& args;
  const Responder& respond;
};
using BuiltinHandler = std::function<void(BuiltinCall&)>;

// A set of built-in commands registered under one family.
struct Plugin {
  std::string name;
  std::vector<std::pair<std::string, BuiltinHandler>> commands;
};

// Opens a URL in the desktop's default application and reports the outcome
// (on the main thread).
using UrlLauncher = std::function<void(const std::string& url, std::function<void(Result<void>)> done)>;

// The URL opener: "opener:open_url" within the permission set's URL scope.
// The default launcher asks GIO for the default application.
Plugin opener_plugin(UrlLauncher launcher = {});
// The process commands: granted to the window, but no program is in scope.
Plugin process_plugin();

class Builder {
 public:
  Builder();

  Builder& plugin(Plugin plugin);
  // The application handle whose runtime parses large messages off the main
  // thread; kept alive as long as the shell.
  Builder& manage(AppHandlePtr app);
  Builder& invoke_handler(Dispatcher dispatcher);
  Builder& setup(SetupStep step);

  // The sink that the program's emit_all feeds. Usable before build(): events
  // sent before the shell exists are dropped, as there is no window to see them.
  EventSink event_sink() const;

  Result<std::shared_ptr<Shell>> build(AppContext context);

 private:
  struct Relay;
  std::shared_ptr<Relay> relay_;
  std::unordered_map<std::string, BuiltinHandler> builtins_;
  AppHandlePtr app_;
  Dispatcher dispatcher_;
  SetupStep setup_;
};

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application until it quits (last window closed, or SIGTERM,
  // SIGINT or SIGHUP); `on_event` sees Ready after the setup step and Exit
  // after the loop. Returns the exit status.
  int run(RunEventHandler on_event);

  // The ready sequence: creates the configured windows, which start loading,
  // then runs the setup step. `app` may be null (tests drive GTK themselves).
  Result<void> ready(GtkApplication* app);

  // Main thread: delivers an event to every window that listens for it.
  void emit(std::string_view event, std::string_view payload_json, std::string_view only_label = {});

  AppWindow* window(std::string_view label) const;
  std::vector<AppWindow*> windows() const;
  const AppContext& context() const { return context_; }
  const AppHandlePtr& app() const { return app_; }
  std::uint32_t next_listener_id() { return next_listener_id_++; }

  // How many calls wait for an answer (tests check that all settle).
  std::size_t pending_calls() const { return replies_->pending(); }

 private:
  friend class Builder;
  friend class AppWindow;
  struct Message;

  Shell(AppContext context, std::unordered_map<std::string, BuiltinHandler> builtins, AppHandlePtr app,
        Dispatcher dispatcher, SetupStep setup);

  void on_message(AppWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void route(const std::string& label, Message message, const Responder& respond);

  AppContext context_;
  std::unordered_map<std::string, BuiltinHandler> builtins_;
  AppHandlePtr app_;
  Dispatcher dispatcher_;
  SetupStep setup_;
  std::shared_ptr<ReplyBook> replies_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<AppWindow>, std::less<>> windows_;
  std::unique_ptr<ThemeWatcher> theme_;
  std::uint32_t next_listener_id_ = 1;
};

}  // namespace zelka::shell
