// "webview:toggle_devtools": WebKit's inspector for the window's page, shown
// or closed.

#include "shell/families/families.h"
#include "shell/window.h"

namespace zelka::shell {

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

}  // namespace zelka::shell
