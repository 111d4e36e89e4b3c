#include "shell/shell.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "assets/glib_ptr.h"
#include "ipc/builtin_args.h"
#include "shell/app_events.h"
#include "shell/asset_scheme.h"
#include "shell/families/families.h"
#include "shell/main_thread.h"
#include "shell/theme.h"
#include "shell/window.h"

namespace zelka::shell {

namespace {

// Carries one call's envelope back to the page's reply object. WebKit objects
// are touched on the main thread only, so the answer travels there first.
ipc::AnswerToPage answer_to_page(WebKitScriptMessageReply* reply, JSCContext* context,
                                 std::shared_ptr<std::atomic<std::size_t>> pending) {
  ++*pending;
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  return [reply, context, pending = std::move(pending)](std::string envelope, const std::string&) {
    post_to_main([reply, context, pending, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      // A page that went away meanwhile takes no harm from its answer.
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      --*pending;
    });
  };
}

}  // namespace

Builder::Builder() : events_(std::make_shared<ipc::RouterSlot>()) {
  for (BuiltinFamily& family : builtin_families()) builtins(std::move(family));
}

Builder& Builder::builtins(BuiltinFamily family) {
  for (auto& [name, handler] : family.commands) builtins_[name] = std::move(handler);
  return *this;
}

Builder& Builder::commands(std::shared_ptr<ipc::Program> program) {
  program_ = std::move(program);
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

EventSender Builder::event_sender() const {
  return [events = events_](std::string_view event, std::string payload_json) {
    events->send_event(event, std::move(payload_json));
  };
}

Result<std::shared_ptr<Shell>> Builder::build(EmbeddedParts embedded) {
  if (embedded.config.windows.empty()) return make_error("the configuration names no window");
  for (const bundle::WindowSettings& w : embedded.config.windows) {
    if (w.label.empty()) return make_error("a window of the configuration has no label");
  }
  if (!program_) return make_error("the application has no commands");
  ipc::PermissionSet permissions = embedded.permissions;
  std::shared_ptr<Shell> shell(new Shell(std::move(embedded), std::move(builtins_), std::move(setup_)));
  shell->router_ = std::make_shared<ipc::Router>(shell, std::move(program_), std::move(permissions));
  events_->fill(shell->router_);
  return shell;
}

Shell::Shell(EmbeddedParts embedded, std::unordered_map<std::string, BuiltinHandler> builtins, SetupStep setup)
    : embedded_(std::move(embedded)), builtins_(std::move(builtins)), setup_(std::move(setup)) {}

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
    register_asset_scheme(web_context_, embedded_.assets);
  }
  if (!theme_) {
    theme_ = std::make_unique<ThemeWatcher>();
    theme_->start();
  }
  if (!app_events_) app_events_ = std::make_unique<AppEvents>(*this);
  for (const bundle::WindowSettings& settings : embedded_.config.windows) {
    if (!settings.create || windows_.count(settings.label) != 0) continue;
    auto window = std::make_unique<AppWindow>(*this, settings);
    AppWindow& created = *window;
    windows_.emplace(settings.label, std::move(window));
    created.create(app, web_context_, embedded_.icon);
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

void Shell::page_gone(const std::string& label) {
  // Its event subscriptions too: the next document of the window listens to
  // what it asks for itself, and nothing piles up over reloads.
  router_->forget_page(label);
  if (AppWindow* w = window(label)) remove_window_menu(*w);
  resources_.drop_page(label);
  if (app_events_) app_events_->drop_page(label);
}

void Shell::on_message(AppWindow& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  ipc::AnswerToPage to_page = answer_to_page(reply, jsc_value_get_context(value), pending_);
  if (!jsc_value_is_string(value)) return router_->receive_not_text(to_page);
  // The text stays in its GBytes, which a worker may read a long message from.
  std::shared_ptr<GBytes> bytes(jsc_value_to_string_as_bytes(value), g_bytes_unref);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  router_->receive(ipc::Page{window.label(), window.page_origin()}, std::string_view(data != nullptr ? data : "", size),
                   bytes, std::move(to_page));
}

void Shell::run_builtin(ipc::BuiltinCall call) {
  post_to_main([weak = weak_from_this(), call = std::move(call)]() mutable {
    // With the shell gone the call is let go, and its answerer answers for it.
    auto self = weak.lock();
    if (!self) return;
    AppWindow* window = self->window(call.page);
    if (window == nullptr || window->web_view() == nullptr) return call.answer.fail("the calling window is gone");
    auto handler = self->builtins_.find(call.name);
    if (handler == self->builtins_.end()) return call.answer.fail(ipc::unsupported_text(call.name));
    WindowCall window_call{std::move(call), *self, *window};
    ipc::run_answering_exceptions(window_call.name, window_call.answer, [&] { handler->second(window_call); });
  });
}

void Shell::deliver(ipc::PageEvent event) {
  post_to_main([weak = weak_from_this(), event = std::move(event)] {
    auto self = weak.lock();
    if (!self) return;
    if (AppWindow* window = self->window(event.page)) window->deliver_event(event.event, event.payload_json);
  });
}

void Shell::send_event_to(const std::string& label, std::string_view event, std::string payload_json) {
  router_->send_event_to(label, event, std::move(payload_json));
}

int Shell::run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) {
  // No application id: nothing registers with the desktop, so a second copy
  // of the program may run beside this one.
  glib::ObjectPtr<GtkApplication> app(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));

  struct Activation {
    Shell* shell;
    const std::function<void()>* on_ready;
    bool done;
  } activation{this, &on_ready, false};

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
                     if (*a->on_ready) (*a->on_ready)();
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
  if (on_exit) on_exit();
  return status;
}

}  // namespace zelka::shell
