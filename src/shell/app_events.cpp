/*
 * Forwards the GTK dark-theme preference to pages as the theme-changed event and keeps each page's
 * listener registrations. listen and unlisten edit a map keyed by page name. emit walks the
 * shell's open windows, matches each window's label against that map and delivers at most once per
 * page. app_register_listener and app_remove_listener parse a call's arguments and answer with the
 * result.
 */
#include "shell/app_events.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ipc/builtin_args.h"
#include "shell/resources.h"
#include "shell/window.h"

namespace zelka::shell {

namespace {
constexpr std::string_view kThemeChanged = "theme-changed";
constexpr const char* kLookSetting = "gtk-application-prefer-dark-theme";
}  // namespace

AppEvents::AppEvents(Shell& shell) : shell_(shell), settings_(gtk_settings_get_default()) {
  // Without default settings nothing is connected, and the destructor then does nothing either.
  if (settings_ == nullptr) return;
  g_object_ref(settings_);
  handler_ = g_signal_connect(settings_, (std::string("notify::") + kLookSetting).c_str(),
                              G_CALLBACK(&AppEvents::on_look_changed), this);
}

AppEvents::~AppEvents() {
  if (settings_ == nullptr) return;
  // Disconnecting before the unref keeps the callback, which holds this, from running after
  // destruction.
  g_signal_handler_disconnect(settings_, handler_);
  g_object_unref(settings_);
}

void AppEvents::on_look_changed(GObject* settings, GParamSpec*, gpointer self) {
  gboolean dark = FALSE;
  // The current value is read from the settings object itself, not from the notification's
  // parameter.
  g_object_get(settings, kLookSetting, &dark, nullptr);
  static_cast<AppEvents*>(self)->emit(kThemeChanged,
                                      nlohmann::json{{"theme", dark != FALSE ? "dark" : "light"}}.dump());
}

Result<std::uint32_t> AppEvents::listen(const std::string& page, const std::string& event) {
  if (event != kThemeChanged) {
    return make_error(
        fmt::format("unknown application event \"{}\"; the application's events are: {}", event, kThemeChanged));
  }
  // operator[] creates an empty entry for the page on its first listen.
  auto& held = listeners_[page];
  if (held.size() >= ResourceTable::kMaxPerPage) {
    return make_error(fmt::format("the page holds {} listeners, the most it may", ResourceTable::kMaxPerPage));
  }
  // The counter is shared by all pages, so ids are unique across pages and are not reused after
  // unlisten.
  const std::uint32_t id = next_id_++;
  held.emplace(id, event);
  return id;
}

Result<void> AppEvents::unlisten(const std::string& page, std::uint32_t id) {
  auto p = listeners_.find(page);
  // An id that belongs to another page is reported as absent, so a page cannot remove another
  // page's listener.
  if (p == listeners_.end() || p->second.erase(id) == 0) {
    return make_error(fmt::format("there is no application listener with id {}", id));
  }
  return {};
}

void AppEvents::drop_page(const std::string& page) { listeners_.erase(page); }

void AppEvents::emit(std::string_view event, const std::string& payload_json) {
  for (AppWindow* window : shell_.windows()) {
    auto p = listeners_.find(window->label());
    if (p == listeners_.end()) continue;
    for (const auto& [id, name] : p->second) {
      if (name != event) continue;
      window->deliver_event(event, payload_json);
      break;  // one delivery per page: its hook hands the event on
    }
  }
}

void app_register_listener(WindowCall& call) {
  auto event = ipc::builtin_text_arg(call.args, "event", call.name);
  if (!event) return call.answer.fail(event.error());
  auto id = call.shell.app_events().listen(call.page, *event);
  if (!id) return call.answer.fail(fmt::format("{}: {}", call.name, id.error()));
  // The id is answered as JSON number text.
  call.answer.ok_json(std::to_string(*id));
}

void app_remove_listener(WindowCall& call) {
  auto id = ipc::builtin_listener_id_arg(call.args, call.name);
  if (!id) return call.answer.fail(id.error());
  auto removed = call.shell.app_events().unlisten(call.page, *id);
  if (!removed) return call.answer.fail(fmt::format("{}: {}", call.name, removed.error()));
  call.answer.ok_null();
}

}  // namespace zelka::shell
