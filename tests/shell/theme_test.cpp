// The light/dark preference read from a settings portal on a private session
// bus. The portal here is a small D-Bus service of the test's own: the desktop
// portal itself does not run on a test machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <vector>

#include "gui_support.h"
#include "shell/theme.h"

namespace zelka::testing {
namespace {

using shell::ColorScheme;
using shell::ThemeWatcher;

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

// A private dbus-daemon for this process, and our connection to it.
class Bus {
 public:
  // Built on first use and destroyed at process exit, so every test in the process shares one
  // daemon and one connection.
  static Bus& get() {
    static Bus bus;
    return bus;
  }
  GDBusConnection* connection() const { return connection_; }
  bool ok() const { return connection_ != nullptr; }

 private:
  Bus() {
    // --print-address=1 writes the address to file descriptor 1, which becomes the pipe read
    // below. The address ends at the first newline.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    gint out = -1;
    GError* error = nullptr;
    // Keeping the child unreaped lets the destructor collect it with waitpid.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                  nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      // On failure connection_ stays null, so ok() is false and every fixture fails in SetUp.
      g_error_free(error);
      return;
    }
    std::string address;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out);
    // The watcher asks GIO for "the session bus": make it this one.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    // Runs after the address was exported, so this connection and the watcher's go to the same
    // daemon.
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  ~Bus() {
    // pid_ stays 0 when spawning failed, so no process is signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  GPid pid_ = 0;
  GDBusConnection* connection_ = nullptr;
};

// The portal: answers ReadOne (unless it plays an old version) and Read.
struct Portal {
  // The number that both methods return and that change broadcasts, in the portal's numbering (see
  // PortalNumbersMapToSchemes).
  guint32 value = 0;
  // When false, ReadOne answers UnknownMethod, which pushes the watcher onto Read.
  bool read_one = true;
  bool double_wrapped_read = true;  // old portals wrap the value twice
  guint object = 0;
  guint name = 0;

  void start(GDBusConnection* bus) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The user-data pointer is the Portal passed at registration, so a Portal must stay alive
    // until stop unregisters it.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* portal = static_cast<Portal*>(data);
          const gchar* ns = nullptr;
          const gchar* key = nullptr;
          g_variant_get(params, "(&s&s)", &ns, &key);
          // Any namespace or key other than appearance/color-scheme answers NotFound.
          if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no");
            return;
          }
          if (g_strcmp0(method, "ReadOne") == 0) {
            if (!portal->read_one) {
              g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                         "No such method");
              return;
            }
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(v)", g_variant_new_uint32(portal->value)));
            return;
          }
          // Any method other than ReadOne is treated as Read. It answers a variant holding the
          // uint32, or a variant of a variant when double_wrapped_read is set.
          GVariant* inner = g_variant_new_uint32(portal->value);
          if (portal->double_wrapped_read) inner = g_variant_new_variant(inner);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", inner));
        },
        nullptr,
        nullptr,
        {}};
    // The XML has a single interface, so index 0 is the Settings interface.
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The object only becomes reachable at the well-known portal name once that name is owned;
    // test bodies call settle after start so ownership is in place before the watcher starts.
    name = g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void stop(GDBusConnection* bus) {
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (name != 0) g_bus_unown_name(name);
    // Both ids are reset so that a second stop does nothing.
    object = name = 0;
  }
  void change(GDBusConnection* bus, guint32 v) {
    // The value is updated before the signal, so a read that follows the signal agrees with it.
    value = v;
    g_dbus_connection_emit_signal(
        bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(v)), nullptr);
  }
};

// Waits until everything the bus had for us before this point has been handled.
void settle(GDBusConnection* bus) {
  // GetId is answered by the daemon itself. Messages on one connection are handled in order, so
  // when its reply arrives, everything received earlier has been dispatched. pump_pending then
  // runs idle work those messages queued.
  bool done = false;
  g_dbus_connection_call(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer flag) {
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (v != nullptr) g_variant_unref(v);
        *static_cast<bool*>(flag) = true;
      },
      &done);
  pump_until([&] { return done; });
  pump_pending();
}

class Theme : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_FAIL returns from SetUp after recording the failure, so the test body is skipped.
    if (!Bus::get().ok()) GTEST_FAIL() << "dbus-daemon could not be started";
    bus_ = Bus::get().connection();
  }
  void TearDown() override {
    // The name is released and the release settled, so the next test can register its own Portal
    // on the shared connection.
    portal_.stop(bus_);
    settle(bus_);
  }
  GDBusConnection* bus_ = nullptr;
  Portal portal_;
  std::vector<ColorScheme> seen_;
};

TEST(ThemeValues, PortalNumbersMapToSchemes) {
  // 1 maps to Dark, 2 to Light, and 0 or any unknown number (7 here) to NoPreference.
  EXPECT_EQ(shell::color_scheme_from_portal(0), ColorScheme::NoPreference);
  EXPECT_EQ(shell::color_scheme_from_portal(1), ColorScheme::Dark);
  EXPECT_EQ(shell::color_scheme_from_portal(2), ColorScheme::Light);
  EXPECT_EQ(shell::color_scheme_from_portal(7), ColorScheme::NoPreference);
}

TEST_F(Theme, ReadsThePreferenceAndFollowsChanges) {
  portal_.value = 1;
  portal_.start(bus_);
  // Settling first makes sure the portal name is owned before the watcher's first read.
  settle(bus_);
  ThemeWatcher watcher([&](ColorScheme s) { seen_.push_back(s); });
  watcher.start();
  // The first callback comes from the initial read. Later ones come from SettingChanged signals.
  ASSERT_TRUE(pump_until([&] { return seen_.size() == 1; }));
  EXPECT_EQ(seen_[0], ColorScheme::Dark);
  portal_.change(bus_, 2);
  ASSERT_TRUE(pump_until([&] { return seen_.size() == 2; }));
  EXPECT_EQ(seen_[1], ColorScheme::Light);
  portal_.change(bus_, 0);
  ASSERT_TRUE(pump_until([&] { return seen_.size() == 3; }));
  EXPECT_EQ(seen_[2], ColorScheme::NoPreference);
}

TEST_F(Theme, FallsBackToTheOldReadMethod) {
  portal_.value = 1;
  // With ReadOne refused, the value can only arrive through Read's double-wrapped answer.
  portal_.read_one = false;
  portal_.start(bus_);
  settle(bus_);
  ThemeWatcher watcher([&](ColorScheme s) { seen_.push_back(s); });
  watcher.start();
  ASSERT_TRUE(pump_until([&] { return seen_.size() == 1; }));
  EXPECT_EQ(seen_[0], ColorScheme::Dark);
}

TEST_F(Theme, WithoutAPortalNothingChanges) {
  ThemeWatcher watcher([&](ColorScheme s) { seen_.push_back(s); });
  watcher.start();
  // Twice: once for the connection, once for the refused call.
  settle(bus_);
  // Nothing owns the portal name here, so the read is refused and no callback may run.
  settle(bus_);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(Theme, TheDefaultFollowerSetsGtksDarkPreference) {
  // GTK settings need a display, unlike the other tests in this file.
  ASSERT_TRUE(init_gtk()) << "no display: run this test under xvfb-run";
  GtkSettings* settings = gtk_settings_get_default();
  auto dark = [&] {
    gboolean value = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
    return value != FALSE;
  };
  portal_.value = 1;
  portal_.start(bus_);
  settle(bus_);
  // A watcher built without a callback applies the scheme to GTK's prefer-dark setting, as the
  // waits below check.
  ThemeWatcher watcher;
  watcher.start();
  ASSERT_TRUE(pump_until(dark));
  portal_.change(bus_, 2);
  ASSERT_TRUE(pump_until([&] { return !dark(); }));
}

TEST_F(Theme, AWatcherThatGoesAwayEarlyIsSafe) {
  portal_.value = 1;
  portal_.start(bus_);
  settle(bus_);
  // Each watcher is destroyed right after start, before any reply can arrive.
  for (int i = 0; i < 5; ++i) {
    auto watcher = std::make_unique<ThemeWatcher>([&](ColorScheme s) { seen_.push_back(s); });
    watcher->start();
    watcher.reset();
  }
  // Two settles let any late replies and signals be dispatched. None of them may reach a destroyed
  // watcher's callback.
  settle(bus_);
  settle(bus_);
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace zelka::testing
