#pragma once
// Follows the desktop's light or dark preference, read from the settings
// portal over D-Bus and watched for changes. Without a portal (or a session
// bus) GTK keeps its default look.

#include <gio/gio.h>

#include <functional>

namespace zelka::shell {

enum class ColorScheme { NoPreference, Dark, Light };

// The portal's "color-scheme" value: 1 prefers dark, 2 prefers light,
// anything else states no preference.
ColorScheme color_scheme_from_portal(guint32 value);

class ThemeWatcher {
 public:
  // `apply` runs on the main thread for the first value and every change;
  // by default it sets gtk-application-prefer-dark-theme.
  explicit ThemeWatcher(std::function<void(ColorScheme)> apply = {});
  ~ThemeWatcher();
  ThemeWatcher(const ThemeWatcher&) = delete;
  ThemeWatcher& operator=(const ThemeWatcher&) = delete;

  // Connects to the session bus without blocking: the window must not wait
  // for a portal that may take its time or not exist.
  void start();

 private:
  static void on_bus(GObject* source, GAsyncResult* result, gpointer data);
  static void on_read(GObject* source, GAsyncResult* result, gpointer data);
  static void on_changed(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                         const gchar* signal, GVariant* parameters, gpointer self);
  void read(const char* method);
  void deliver(GVariant* value);

  std::function<void(ColorScheme)> apply_;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  bool tried_fallback_ = false;
};

}  // namespace zelka::shell
