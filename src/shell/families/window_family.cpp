// The "window" family: the window's title, size, position, state and
// monitors as the desktop reports them (in physical pixels), and maximising.

#include <fmt/format.h>

#include "shell/families/families.h"
#include "shell/families/json_answers.h"
#include "shell/window.h"

namespace zelka::shell {

namespace {

using nlohmann::json;

// Window readers need a live window; this answers for a destroyed one.
GtkWindow* live_window(WindowCall& call) {
  GtkWindow* window = call.window.gtk_window();
  // The failure is answered here, so a caller only returns on null and must not answer again.
  if (window == nullptr) call.answer.fail(fmt::format("{}: the window is gone", call.name));
  return window;
}

// GTK's scale factor is an integer. A logical size or position times it gives physical pixels, so
// 800 logical pixels at scale 2 become 1600.
int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

bool state_has(GtkWindow* window, GdkWindowState flag) {
  // The GdkWindow is null until the widget is realized, and then every state flag reads as false.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0;
}

json monitor_json(GdkMonitor* monitor) {
  // A missing monitor becomes JSON null. A monitor without a model gets a null name.
  if (monitor == nullptr) return nullptr;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  // The monitor's own scale is used here, not the window's, so 1920 × 1080 logical at scale 2 is
  // reported as 3840 × 2160.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return json{{"name", model != nullptr ? json(model) : json(nullptr)},
              {"position", position_json(area.x * scale, area.y * scale)},
              {"size", size_json(area.width * scale, area.height * scale)},
              {"scaleFactor", scale}};
}

using WindowReader = json (*)(GtkWindow*, const AppWindow&);

// Binding the reader at compile time gives each command a plain handler for the family table.
// live_window has already answered when there is no window.
template <WindowReader Reader>
void read_window(WindowCall& call) {
  GtkWindow* window = live_window(call);
  if (window != nullptr) ok(call, Reader(window, call.window));
}

json read_title(GtkWindow* w, const AppWindow&) {
  const char* title = gtk_window_get_title(w);
  return title != nullptr ? title : "";
}
json read_scale_factor(GtkWindow* w, const AppWindow&) { return scale_of(w); }
json read_inner_size(GtkWindow* w, const AppWindow&) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(w, &width, &height);
  return size_json(width * scale_of(w), height * scale_of(w));
}
// Frame extents include the desktop's decorations. An unrealized window has none, so it reports
// its inner size.
json read_outer_size(GtkWindow* w, const AppWindow& a) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (gdk == nullptr) return read_inner_size(w, a);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return size_json(frame.width * scale_of(w), frame.height * scale_of(w));
}
json read_inner_position(GtkWindow* w, const AppWindow&) {
  int x = 0;
  int y = 0;
  // The origin of the client area on screen. It stays 0, 0 while the window is unrealized.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(gdk, &x, &y);
  return position_json(x * scale_of(w), y * scale_of(w));
}
json read_outer_position(GtkWindow* w, const AppWindow&) {
  int x = 0;
  int y = 0;
  gtk_window_get_position(w, &x, &y);
  return position_json(x * scale_of(w), y * scale_of(w));
}
json read_is_fullscreen(GtkWindow* w, const AppWindow&) { return state_has(w, GDK_WINDOW_STATE_FULLSCREEN); }
json read_is_minimized(GtkWindow* w, const AppWindow&) { return state_has(w, GDK_WINDOW_STATE_ICONIFIED); }
json read_is_maximized(GtkWindow* w, const AppWindow&) { return gtk_window_is_maximized(w) != FALSE; }
json read_is_focused(GtkWindow* w, const AppWindow&) { return gtk_window_is_active(w) != FALSE; }
json read_is_decorated(GtkWindow* w, const AppWindow&) { return gtk_window_get_decorated(w) != FALSE; }
json read_is_resizable(GtkWindow* w, const AppWindow&) { return gtk_window_get_resizable(w) != FALSE; }
// Both the settings flag and resizability must hold, the same test that window_toggle_maximize
// applies before acting.
json read_is_maximizable(GtkWindow* w, const AppWindow& a) {
  return a.settings().maximizable && gtk_window_get_resizable(w) != FALSE;
}
json read_is_minimizable(GtkWindow*, const AppWindow& a) { return a.settings().minimizable; }
json read_is_closable(GtkWindow* w, const AppWindow&) { return gtk_window_get_deletable(w) != FALSE; }
json read_is_visible(GtkWindow* w, const AppWindow&) { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; }
json read_is_enabled(GtkWindow* w, const AppWindow&) { return gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE; }
json read_is_always_on_top(GtkWindow* w, const AppWindow&) { return state_has(w, GDK_WINDOW_STATE_ABOVE); }
json read_is_always_on_bottom(GtkWindow* w, const AppWindow&) { return state_has(w, GDK_WINDOW_STATE_BELOW); }
json read_is_on_all_workspaces(GtkWindow* w, const AppWindow&) { return state_has(w, GDK_WINDOW_STATE_STICKY); }
json read_theme(GtkWindow* w, const AppWindow&) {
  gboolean dark = FALSE;
  // Reads the prefer-dark-theme property of the widget's GtkSettings, and reports only "dark" or
  // "light".
  g_object_get(gtk_widget_get_settings(GTK_WIDGET(w)), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE ? "dark" : "light";
}
json read_current_monitor(GtkWindow* w, const AppWindow&) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (gdk == nullptr) return nullptr;
  // Null while unrealized, and otherwise the monitor GDK picks for the window.
  return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
}
json read_primary_monitor(GtkWindow* w, const AppWindow&) {
  return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w))));
}
json read_available_monitors(GtkWindow* w, const AppWindow&) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  json out = json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  }
  return out;
}
json read_cursor_position(GtkWindow* w, const AppWindow&) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  // Without a seat or a pointer the position stays 0, 0. Unlike the monitors, the result is scaled
  // by the window's factor.
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0;
  int y = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  return position_json(x * scale_of(w), y * scale_of(w));
}

// Well inside int range, so any checked value converts to int without overflow.
constexpr double kMaxCoordinate = 1e9;

void window_monitor_from_point(WindowCall& call) {
  GtkWindow* window = live_window(call);
  if (window == nullptr) return;
  auto x = call.args.find("x");
  auto y = call.args.find("y");
  // Both keys must be present and numeric. Any other shape gets one error naming x and y.
  if (!call.args.is_object() || x == call.args.end() || y == call.args.end() || !x->is_number() || !y->is_number()) {
    call.answer.fail(fmt::format("invalid args for command `{}`: expected numbers x and y", call.name));
    return;
  }
  // The desktop's coordinates are ints: a number outside their range (or not
  // finite) has no point to name, and its conversion would be undefined.
  for (const double v : {x->get<double>(), y->get<double>()}) {
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(v >= -kMaxCoordinate && v <= kMaxCoordinate)) {
      call.answer.fail(fmt::format("invalid args for command `{}`: x and y must be from {} to {}", call.name,
                                   static_cast<long long>(-kMaxCoordinate), static_cast<long long>(kMaxCoordinate)));
      return;
    }
  }
  // The physical point is turned back into logical coordinates with the window's scale. The cast
  // truncates toward zero before the integer division, so x = 1921.9 at scale 2 gives 1921 / 2 =
  // 960.
  const int scale = scale_of(window);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  ok(call, monitor_json(gdk_display_get_monitor_at_point(display, static_cast<int>(x->get<double>()) / scale,
                                                         static_cast<int>(y->get<double>()) / scale)));
}

void window_get_all(WindowCall& call) {
  json labels = json::array();
  for (AppWindow* w : call.shell.windows()) {
    // Windows whose GtkWindow is gone are left out.
    if (w->gtk_window() != nullptr) labels.push_back(w->label());
  }
  ok(call, labels);
}

void window_toggle_maximize(WindowCall& call) {
  GtkWindow* window = live_window(call);
  if (window == nullptr) return;
  // A window that may not maximize gets a null answer and no change, not an error.
  if (!call.window.settings().maximizable || gtk_window_get_resizable(window) == FALSE) {
    call.answer.ok_null();
    return;
  }
  if (gtk_window_is_maximized(window) != FALSE) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
  call.answer.ok_null();
}

}  // namespace

// Maps each command name to its handler. Most readers go through read_window, which answers for a
// destroyed window.
BuiltinFamily window_family() {
  return BuiltinFamily{"window",
                       {{"window:get_all_windows", window_get_all},
                        {"window:available_monitors", read_window<read_available_monitors>},
                        {"window:current_monitor", read_window<read_current_monitor>},
                        {"window:primary_monitor", read_window<read_primary_monitor>},
                        {"window:monitor_from_point", window_monitor_from_point},
                        {"window:cursor_position", read_window<read_cursor_position>},
                        {"window:scale_factor", read_window<read_scale_factor>},
                        {"window:inner_position", read_window<read_inner_position>},
                        {"window:outer_position", read_window<read_outer_position>},
                        {"window:inner_size", read_window<read_inner_size>},
                        {"window:outer_size", read_window<read_outer_size>},
                        {"window:title", read_window<read_title>},
                        {"window:theme", read_window<read_theme>},
                        {"window:is_fullscreen", read_window<read_is_fullscreen>},
                        {"window:is_minimized", read_window<read_is_minimized>},
                        {"window:is_maximized", read_window<read_is_maximized>},
                        {"window:is_focused", read_window<read_is_focused>},
                        {"window:is_decorated", read_window<read_is_decorated>},
                        {"window:is_resizable", read_window<read_is_resizable>},
                        {"window:is_maximizable", read_window<read_is_maximizable>},
                        {"window:is_minimizable", read_window<read_is_minimizable>},
                        {"window:is_closable", read_window<read_is_closable>},
                        {"window:is_visible", read_window<read_is_visible>},
                        {"window:is_enabled", read_window<read_is_enabled>},
                        {"window:is_always_on_top", read_window<read_is_always_on_top>},
                        {"window:is_always_on_bottom", read_window<read_is_always_on_bottom>},
                        {"window:is_on_all_workspaces", read_window<read_is_on_all_workspaces>},
                        {"window:toggle_maximize", window_toggle_maximize}}};
}

}  // namespace zelka::shell
