/*
 * Follows the desktop's colour-scheme setting through the settings portal and hands each value to
 * a callback. start() asks for the session bus without blocking; once it arrives, on_bus
 * subscribes to the portal's change signal for the appearance namespace and reads the current
 * value, first with "ReadOne" and, if the portal does not know that method, once with "Read". Each
 * asynchronous call carries a heap Ticket holding the watcher and a reference to its cancellable,
 * so a callback that finishes after the destructor has cancelled it finds no watcher. deliver()
 * unwraps the value and passes the mapped ColorScheme to apply_.
 */
#include "shell/theme.h"

#include <gtk/gtk.h>

namespace zelka::shell {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// Light and NoPreference both set FALSE; with no default GtkSettings (no display), nothing is set.
void prefer_dark(ColorScheme scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", scheme == ColorScheme::Dark ? TRUE : FALSE, nullptr);
}

// What an asynchronous callback gets: the watcher, valid only while the
// cancellable is not cancelled (the watcher cancels it when it goes away).
struct Ticket {
  GCancellable* cancellable;
  ThemeWatcher* watcher;
};

gpointer new_ticket(GCancellable* cancellable, ThemeWatcher* watcher) {
  // The ticket holds its own reference, so redeem can still query the cancellable after the
  // destructor has dropped the watcher's reference.
  return new Ticket{G_CANCELLABLE(g_object_ref(cancellable)), watcher};
}

// The watcher of a finished call, or null when it is gone; frees the ticket.
ThemeWatcher* redeem(gpointer data) {
  auto* ticket = static_cast<Ticket*>(data);
  // The cancelled state must be read before the ticket's reference is released.
  ThemeWatcher* watcher = g_cancellable_is_cancelled(ticket->cancellable) ? nullptr : ticket->watcher;
  g_object_unref(ticket->cancellable);
  delete ticket;
  return watcher;
}

}  // namespace

ColorScheme color_scheme_from_portal(guint32 value) {
  switch (value) {
    case 1: return ColorScheme::Dark;
    case 2: return ColorScheme::Light;
    default: return ColorScheme::NoPreference;
  }
}

ThemeWatcher::ThemeWatcher(std::function<void(ColorScheme)> apply) : apply_(std::move(apply)) {
  // An empty function is replaced, so apply_ is always callable.
  if (!apply_) apply_ = prefer_dark;
}

ThemeWatcher::~ThemeWatcher() {
  if (cancellable_ != nullptr) {
    // Callbacks still pending run once more; cancelling tells them the
    // watcher is gone.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (bus_ != nullptr) {
    // on_changed receives the raw watcher pointer with no ticket, so the subscription must end
    // before the watcher does.
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void ThemeWatcher::start() {
  // A second start() is a no-op.
  if (cancellable_ != nullptr) return;
  cancellable_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &ThemeWatcher::on_bus, new_ticket(cancellable_, this));
}

void ThemeWatcher::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  ThemeWatcher* me = redeem(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    // No session bus: keep the default look.
    g_error_free(error);
    return;
  }
  // The watcher went away while the bus was being obtained, so the connection is released unused.
  if (me == nullptr) {
    g_object_unref(bus);
    return;
  }
  me->bus_ = bus;
  // Subscribing before the first read lets a change made while the read is in flight still arrive
  // as a signal.
  me->subscription_ =
      g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
                                         kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, &ThemeWatcher::on_changed, me, nullptr);
  me->read("ReadOne");
}

void ThemeWatcher::read(const char* method) {
  g_dbus_connection_call(bus_, kPortalName, kPortalPath, kSettingsInterface, method,
                         g_variant_new("(ss)", kAppearance, kColorScheme), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         cancellable_, &ThemeWatcher::on_read, new_ticket(cancellable_, this));
}

void ThemeWatcher::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  ThemeWatcher* me = redeem(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    // The match must be taken before the error is freed.
    const bool unknown_method = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) != FALSE;
    g_error_free(error);
    if (me == nullptr) return;
    // Portals before version 2 know only "Read", which wraps the value once more.
    if (unknown_method && !me->tried_fallback_) {
      // The flag allows exactly one retry; a portal that knows neither method stops here.
      me->tried_fallback_ = true;
      me->read("Read");
    }
    return;
  }
  // Replies of any other shape are ignored, and the reply is released even when the watcher is
  // gone.
  if (me != nullptr && g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    me->deliver(value);
    g_variant_unref(value);
  }
  g_variant_unref(reply);
}

void ThemeWatcher::on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The &s strings borrow from parameters, while v yields a new reference, which is released
  // below.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    static_cast<ThemeWatcher*>(self)->deliver(value);
  }
  g_variant_unref(value);
}

void ThemeWatcher::deliver(GVariant* value) {
  // Taking a reference lets the loop release each layer the same way. A value wrapped twice, as in
  // v(v(u)), loops twice before reaching the uint32.
  GVariant* inner = g_variant_ref(value);
  // Unwrap however many variant layers the portal version put around it.
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  // A value that is not a uint32 never reaches apply_.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) apply_(color_scheme_from_portal(g_variant_get_uint32(inner)));
  g_variant_unref(inner);
}

}  // namespace zelka::shell
