#pragma once
// One window of the application: a GTK window whose whole surface is a web
// view showing a page of the embedded interface.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "shell/bundle/config.h"
#include "shell/bundle/permissions.h"
#include "shell/context.h"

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
  bundle::PageOrigin page_origin() const;

  // Event subscriptions of the window's page.
  void add_listener(const std::string& event, std::uint32_t id);
  void remove_listener(const std::string& event, std::uint32_t id);
  bool listens_to(std::string_view event) const;

  // Runs the page's event hook with the event; the payload must be JSON text.
  void deliver(std::string_view event, std::string_view payload_json);

 private:
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  void detach();

  Shell& shell_;
  bundle::WindowSettings settings_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  gulong destroy_handler_ = 0;
  gulong message_handler_ = 0;
  std::map<std::string, std::set<std::uint32_t>, std::less<>> listeners_;
};

}  // namespace zelka::shell
