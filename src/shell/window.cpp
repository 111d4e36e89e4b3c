#include "shell/window.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "assets/glib_ptr.h"
#include "assets/serving.h"
#include "bundle/origin.h"
#include "shell/shell.h"

namespace zelka::shell {

namespace {

// The name under which pages post their calls.
constexpr const char* kIpcHandlerName = "ipc";

int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

std::string start_uri(const std::string& url) {
  // The index is the root of the store: "zelka://localhost/".
  std::string out = std::string(bundle::kOrigin) + "/";
  if (url != assets::kIndexKey) out += url;
  return out;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && bundle::navigation_allowed(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        // Web links open through the URL opener; the window itself never
        // shows a page from anywhere else.
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    default: return FALSE;
  }
}

// A new document in the view: what the page before it held is let go.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<AppWindow*>(self)->page_replaced();
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no page opens a window of its own
}

}  // namespace

AppWindow::AppWindow(Shell& shell, bundle::WindowSettings settings) : shell_(shell), settings_(std::move(settings)) {}

AppWindow::~AppWindow() {
  GtkWindow* window = window_;
  if (window != nullptr) g_signal_handler_disconnect(window, destroy_handler_);
  detach();
  if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
}

void AppWindow::on_destroy(GtkWidget*, gpointer self) { static_cast<AppWindow*>(self)->detach(); }

void AppWindow::create(GtkApplication* app, WebKitWebContext* web_context, const WindowIcon& icon) {
  const bundle::WindowSettings& s = settings_;
  GtkWidget* widget = app != nullptr ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(widget);
  destroy_handler_ = g_signal_connect(widget, "destroy", G_CALLBACK(&AppWindow::on_destroy), this);

  gtk_window_set_title(window_, s.title.c_str());
  gtk_window_set_default_size(window_, pixels(s.width), pixels(s.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (s.min_width || s.min_height) {
    geometry.min_width = pixels(s.min_width.value_or(0));
    geometry.min_height = pixels(s.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (s.max_width || s.max_height) {
    geometry.max_width = s.max_width ? pixels(*s.max_width) : G_MAXINT16;
    geometry.max_height = s.max_height ? pixels(*s.max_height) : G_MAXINT16;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(window_, s.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window_, s.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window_, s.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(window_, s.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(window_, s.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window_, s.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_position(window_, s.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  if (s.visible_on_all_workspaces) gtk_window_stick(window_);
  if (s.maximized) gtk_window_maximize(window_);
  if (s.fullscreen) gtk_window_fullscreen(window_);

  if (!icon.rgba.empty()) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    glib::ObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(window_, pixbuf.get());
  }

  content_ = webkit_user_content_manager_new();
  message_handler_ = g_signal_connect(content_, "script-message-with-reply-received::ipc",
                                      G_CALLBACK(&AppWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kIpcHandlerName, nullptr);

  // The page is text, formulas and a few images: it gains nothing from
  // composited GPU layers. Drawn without them, the window takes about a third
  // less memory, and where the GL is a software one (no GPU, a virtual or
  // remote display) the page's thread no longer waits 30-70 ms at a time
  // on the compositor while an answer streams in.
  glib::ObjectPtr<WebKitSettings> web_settings(webkit_settings_new());
  webkit_settings_set_hardware_acceleration_policy(web_settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content_, "settings", web_settings.get(), nullptr));
  view_ = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  gtk_container_add(GTK_CONTAINER(widget), view);

  webkit_web_view_load_uri(view_, start_uri(s.url).c_str());

  if (s.visible) {
    gtk_widget_show_all(widget);
    if (s.focus) gtk_window_present(window_);
  } else {
    gtk_widget_show(view);
  }
}

ipc::PageOrigin AppWindow::page_origin() const {
  if (view_ == nullptr) return ipc::PageOrigin::Remote;
  // The URI is null before content has begun loading.
  const char* uri = webkit_web_view_get_uri(view_);
  return uri == nullptr ? ipc::PageOrigin::Remote : bundle::origin_of(uri);
}

void AppWindow::deliver_event(std::string_view event, std::string_view payload_json) {
  if (view_ == nullptr) return;
  std::string script = "window.__zelkaIpc && window.__zelkaIpc.emit(";
  script += nlohmann::json(std::string(event)).dump();
  script += ", ";
  script += payload_json;
  script += ");";
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean AppWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self) {
  auto* window = static_cast<AppWindow*>(self);
  window->shell_.on_message(*window, value, reply);
  return TRUE;  // the reply is ours to answer
}

void AppWindow::page_replaced() { shell_.page_gone(label()); }

void AppWindow::detach() {
  if (content_ != nullptr) {
    // The view may outlive this object while WebKit finishes with it; no
    // message may reach us after that.
    g_signal_handler_disconnect(content_, message_handler_);
    g_object_unref(content_);
    content_ = nullptr;
  }
  // The page's event subscriptions, resources and listeners go with its window.
  shell_.page_gone(label());
  window_ = nullptr;
  view_ = nullptr;
}

}  // namespace zelka::shell
