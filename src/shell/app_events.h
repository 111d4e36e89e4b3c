#pragma once
// Application events: what happens to the application as a whole, which a
// page hears once it has registered a listener ("app:register_listener").
// The application has one: "theme-changed", when the light or dark look that
// the window follows changes, with {"theme": "dark"} or {"theme": "light"}.
// Listeners belong to the page, as resources do, and go with it.
//
// Used on the main thread only.

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace zelka::shell {

class AppEvents {
 public:
  // Starts following the GTK settings that carry the look; needs GTK initialised.
  explicit AppEvents(Shell& shell);
  ~AppEvents();
  AppEvents(const AppEvents&) = delete;
  AppEvents& operator=(const AppEvents&) = delete;

  Result<std::uint32_t> listen(const std::string& page, const std::string& event);
  Result<void> unlisten(const std::string& page, std::uint32_t id);
  void drop_page(const std::string& page);

  // Runs the listening pages' event hooks.
  void emit(std::string_view event, const std::string& payload_json);

 private:
  static void on_look_changed(GObject* settings, GParamSpec*, gpointer self);

  Shell& shell_;
  GtkSettings* settings_ = nullptr;
  gulong handler_ = 0;
  // page -> listener id -> event
  std::map<std::string, std::map<std::uint32_t, std::string>, std::less<>> listeners_;
  std::uint32_t next_id_ = 1;
};

// "app:register_listener" and "app:remove_listener".
void app_register_listener(WindowCall& call);
void app_remove_listener(WindowCall& call);

}  // namespace zelka::shell
