#include "shell/shell.h"

#include <fmt/format.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "commands/ipc_message.h"
#include "shell/asset_scheme.h"
#include "shell/assets/glib_ptr.h"
#include "shell/builtins.h"
#include "shell/main_thread.h"
#include "shell/theme.h"
#include "shell/window.h"

namespace zelka::shell {

namespace {

// Messages up to this size are parsed on the main thread at once; larger ones
// (a pasted image is megabytes of base64) are parsed by the runtime so the
// window never stutters.
constexpr std::size_t kInlineParseLimit = 64 * 1024;

}  // namespace

// A parsed call: the command and its arguments, or why the message is not one.
struct Shell::Message : IpcMessage {
  static Message parse(std::string_view text) { return Message{IpcMessage::parse(text)}; }
};

// Events of the program may start before the shell exists; the relay holds
// where they go once it does.
struct Builder::Relay {
  std::mutex mutex;
  std::weak_ptr<Shell> shell;
};

Builder::Builder() : relay_(std::make_shared<Relay>()) {
  for (Plugin& family : core_families()) plugin(std::move(family));
}

Builder& Builder::plugin(Plugin plugin) {
  for (auto& [name, handler] : plugin.commands) builtins_[name] = std::move(handler);
  return *this;
}

Builder& Builder::manage(AppHandlePtr app) {
  app_ = std::move(app);
  return *this;
}

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

EventSink Builder::event_sink() const {
  return [relay = relay_](std::string_view event, std::string payload_json) {
    // The program's payloads are built by its own writer; check anyway, since
    // the text becomes part of a script.
    if (!nlohmann::json::accept(payload_json)) {
      std::fprintf(stderr, "[zelka-desktop] dropped event %.*s: its payload is not JSON\n",
                   static_cast<int>(event.size()), event.data());
      return;
    }
    std::weak_ptr<Shell> target;
    {
      std::lock_guard lock(relay->mutex);
      target = relay->shell;
    }
    post_to_main([target, event = std::string(event), payload = std::move(payload_json)] {
      if (auto shell = target.lock()) shell->emit(event, payload);
    });
  };
}

Result<std::shared_ptr<Shell>> Builder::build(AppContext context) {
  if (context.config.windows.empty()) return make_error("the configuration names no window");
  for (const bundle::WindowSettings& w : context.config.windows) {
    if (w.label.empty()) return make_error("a window of the configuration has no label");
  }
  std::shared_ptr<Shell> shell(new Shell(std::move(context), std::move(builtins_), std::move(app_),
                                         std::move(dispatcher_), std::move(setup_)));
  {
    std::lock_guard lock(relay_->mutex);
    relay_->shell = shell;
  }
  return shell;
}

Shell::Shell(AppContext context, std::unordered_map<std::string, BuiltinHandler> builtins, AppHandlePtr app,
             Dispatcher dispatcher, SetupStep setup)
    : context_(std::move(context)),
      builtins_(std::move(builtins)),
      app_(std::move(app)),
      dispatcher_(std::move(dispatcher)),
      setup_(std::move(setup)),
      replies_(std::make_shared<ReplyBook>()) {}

Shell::~Shell() {
  windows_.clear();
  theme_.reset();
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

AppWindow* Shell::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<AppWindow*> Shell::windows() const {
  std::vector<AppWindow*> out;
  for (const auto& [label, w] : windows_) out.push_back(w.get());
  return out;
}

Result<void> Shell::ready(GtkApplication* app) {
  if (web_context_ == nullptr) {
    // A context of our own: the scheme and its security settings belong to
    // this shell alone. It is ephemeral: the page keeps nothing in the web
    // view (no storage, no cookies, no cache on disk), so nothing of it may
    // outlive the process either.
    web_context_ = webkit_web_context_new_ephemeral();
    register_asset_scheme(web_context_, context_.assets);
  }
  if (!theme_) {
    theme_ = std::make_unique<ThemeWatcher>();
    theme_->start();
  }
  for (const bundle::WindowSettings& settings : context_.config.windows) {
    if (!settings.create || windows_.count(settings.label) != 0) continue;
    auto window = std::make_unique<AppWindow>(*this, settings);
    AppWindow& created = *window;
    windows_.emplace(settings.label, std::move(window));
    created.create(app, web_context_, context_.icon);
    if (settings.theme) {
      g_object_set(gtk_widget_get_settings(GTK_WIDGET(created.gtk_window())), "gtk-application-prefer-dark-theme",
                   *settings.theme == "dark" ? TRUE : FALSE, nullptr);
    }
  }
  // The page has started loading, but nothing it sends is handled before the
  // setup step returns: this thread is busy until then.
  if (setup_) return setup_();
  return {};
}

void Shell::emit(std::string_view event, std::string_view payload_json, std::string_view only_label) {
  for (const auto& [label, window] : windows_) {
    if (!only_label.empty() && label != only_label) continue;
    if (window->listens_to(event)) window->deliver(event, payload_json);
  }
}

void Shell::on_message(AppWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  const std::uint64_t id = replies_->add(reply, jsc_value_get_context(value));
  const Responder respond(replies_, id);
  if (!jsc_value_is_string(value)) {
    respond.fail("invalid IPC message: expected the call as JSON text");
    return;
  }
  glib::BytesPtr bytes(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  const std::string_view text(data != nullptr ? data : "", size);

  if (size <= kInlineParseLimit || !app_) {
    route(window.label(), Message::parse(text), respond);
    return;
  }
  std::shared_ptr<GBytes> shared(bytes.release(), g_bytes_unref);
  app_->spawn([weak = weak_from_this(), label = window.label(), shared, respond] {
    gsize n = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(shared.get(), &n));
    Message message = Message::parse(std::string_view(p != nullptr ? p : "", n));
    post_to_main([weak, label, message = std::move(message), respond]() mutable {
      if (auto self = weak.lock()) {
        self->route(label, std::move(message), respond);
      } else {
        respond.fail("the application is shutting down");
      }
    });
  });
}

void Shell::route(const std::string& label, Message message, const Responder& respond) {
  if (!message.error.empty()) return respond.fail(std::move(message.error));

  if (is_builtin_name(message.cmd)) {
    AppWindow* window = this->window(label);
    if (window == nullptr || window->web_view() == nullptr) return respond.fail("the calling window is gone");
    if (auto allowed = context_.permissions.check(message.cmd, label, window->page_origin()); !allowed) {
      return respond.fail(allowed.error());
    }
    auto handler = builtins_.find(message.cmd);
    if (handler == builtins_.end()) return respond.fail(unsupported_text(message.cmd));
    BuiltinCall call{*this, *window, message.cmd, message.args, respond};
    try {
      handler->second(call);
    } catch (const std::exception& e) {
      respond.fail(fmt::format("command {} failed: {}", message.cmd, e.what()));
    }
    return;
  }

  if (!dispatcher_ || !dispatcher_(message.cmd, std::move(message.args), respond.command_reply())) {
    respond.fail(unknown_command_text(message.cmd));
  }
}

int Shell::run(RunEventHandler on_event) {
  // No application id: nothing registers with the desktop, so a second copy
  // of the program may run beside this one.
  glib::ObjectPtr<GtkApplication> app(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));

  struct Activation {
    Shell* shell;
    RunEventHandler* on_event;
    bool done;
  } activation{this, &on_event, false};

  g_signal_connect(app.get(), "activate", G_CALLBACK(+[](GApplication* application, gpointer data) {
                     auto* a = static_cast<Activation*>(data);
                     if (a->done) return;
                     a->done = true;
                     auto ready = a->shell->ready(GTK_APPLICATION(application));
                     if (!ready) {
                       // Start-up stops; the window goes with the process.
                       std::fprintf(stderr, "%s\n", ready.error().c_str());
                       std::fflush(stderr);
                       std::exit(EXIT_FAILURE);
                     }
                     if (*a->on_event) (*a->on_event)(RunEvent::kReady);
                   }),
                   &activation);

  // Termination signals end the loop the ordinary way, so the exit event
  // still runs and no child process is left behind.
  guint signal_sources[3] = {};
  const int signals[3] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) {
    signal_sources[i] = g_unix_signal_add(
        signals[i],
        [](gpointer application) -> gboolean {
          g_application_quit(G_APPLICATION(application));
          return G_SOURCE_CONTINUE;
        },
        app.get());
  }

  const int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);

  for (guint source : signal_sources) g_source_remove(source);
  if (on_event) on_event(RunEvent::kExit);
  return status;
}

}  // namespace zelka::shell
