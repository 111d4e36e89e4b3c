#pragma once
// One window of the application: a GTK window whose whole surface is a web
// view showing a page of the embedded interface.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "bundle/config.h"
#include "ipc/permissions.h"
#include "shell/embedded_parts.h"

namespace zelka::shell {

class Shell;

class AppWindow {
 public:
  AppWindow(Shell& shell, bundle::WindowSettings settings);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Builds the widgets from the settings and starts loading the start page.
  void create(GtkApplication* app, WebKitWebContext* web_context, const WindowIcon& icon);

  const std::string& label() const { return settings_.label; }
  const bundle::WindowSettings& settings() const { return settings_; }
  // Both null once the window has been destroyed.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  // Whose page the window shows now.
  ipc::PageOrigin page_origin() const;

  // The view committed a new document; the page before it is gone.
  void page_replaced();

  // Runs the page's event hook with the event; the payload must be JSON text.
  void deliver_event(std::string_view event, std::string_view payload_json);

 private:
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  void detach();

  Shell& shell_;
  bundle::WindowSettings settings_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  gulong destroy_handler_ = 0;
  gulong message_handler_ = 0;
};

}  // namespace zelka::shell
