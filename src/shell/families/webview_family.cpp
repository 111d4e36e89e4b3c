// The "webview" family: the page's web view, its place and size in the window
// (in physical pixels), and WebKit's inspector for it.

#include <fmt/format.h>

#include <optional>

#include "shell/families/families.h"
#include "shell/families/json_answers.h"
#include "shell/window.h"

namespace zelka::shell {

namespace {

using nlohmann::json;

void webview_get_all(WindowCall& call) {
  json views = json::array();
  for (AppWindow* w : call.shell.windows()) {
    if (w->web_view() != nullptr) views.push_back(json{{"label", w->label()}, {"windowLabel", w->label()}});
  }
  ok(call, views);
}

// The web view's place in the window in physical pixels; none, answered,
// when the window is gone.
std::optional<GtkAllocation> view_area(WindowCall& call) {
  WebKitWebView* view = call.window.web_view();
  if (view == nullptr) {
    call.answer.fail(fmt::format("{}: the window is gone", call.name));
    return std::nullopt;
  }
  GtkAllocation area{};
  gtk_widget_get_allocation(GTK_WIDGET(view), &area);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  return GtkAllocation{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

void webview_position(WindowCall& call) {
  if (auto area = view_area(call)) ok(call, position_json(area->x, area->y));
}

void webview_size(WindowCall& call) {
  if (auto area = view_area(call)) ok(call, size_json(area->width, area->height));
}

// WebKit's inspector for the window's page, shown or closed.
void webview_toggle_devtools(WindowCall& call) {
  WebKitWebView* view = call.window.web_view();
  if (view == nullptr) return call.answer.fail(call.name + ": the window is gone");
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
    webkit_web_inspector_close(inspector);
    // Without the tools open, the page's context menu offers no inspector.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
  } else {
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_web_inspector_show(inspector);
  }
  call.answer.ok_null();
}

}  // namespace

BuiltinFamily webview_family() {
  return BuiltinFamily{"webview",
                       {{"webview:get_all_webviews", webview_get_all},
                        {"webview:webview_position", webview_position},
                        {"webview:webview_size", webview_size},
                        {"webview:toggle_devtools", webview_toggle_devtools}}};
}

}  // namespace zelka::shell
