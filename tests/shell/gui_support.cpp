/*
 * Gives this test process a private home directory and the helpers that drive GTK and WebKit from
 * the main loop. A static TestHome is built during static initialisation. It creates its
 * subdirectories and points HOME, the XDG variables and the shader cache setting at them before
 * GLib reads the environment. pump_until underlies every wait: wait_loaded and run_js set a stack
 * flag from a signal or an async callback, then iterate the default main context until the flag is
 * set or the limit passes. Because they all iterate the default context, these helpers belong on
 * the main thread.
 */
#include "gui_support.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zelka::testing {

namespace {

// As a function-local static, this instance and its directory live until static destruction at
// process exit.
struct TestHome {
  TempDir dir;
  TestHome() {
    for (const char* sub : {"home", "data", "cache", "config", "state", "runtime"}) {
      std::filesystem::create_directories(dir / sub);
    }
    // XDG_RUNTIME_DIR is meant to be private to its owner, so the mode is replaced outright with
    // owner read, write and execute rather than left at whatever the umask gave.
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    // WebKit's helper processes may still write a shader cache while the
    // directory is removed at exit.
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  }
};

// Being a function-local static, the instance is built by whichever caller comes first,
// kHomeReady's initialiser in practice, whatever the order of static initialisation across files.
TestHome& home() {
  static TestHome instance;
  return instance;
}

// Set up before main(), ahead of GLib's first look at the environment.
[[maybe_unused]] const bool kHomeReady = (home(), true);

}  // namespace

const std::filesystem::path& test_home() { return home().dir.path(); }

bool init_gtk() {
  // gtk_init_check runs only on the first call; later calls return the stored result, so every
  // test sees the same answer about the display.
  static const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
  return ok;
}

bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is checked only between iterations, so a wait can overrun `limit` by one
    // iteration: about 50 ms plus whatever the dispatched handlers take.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Blocks until something happens; the timer bounds each wait so the
    // deadline is checked now and then.
    bool fired = false;
    // Without this timer, the blocking iteration below could sleep indefinitely when nothing else
    // is ready; the timer makes each iteration return within about 50 ms.
    const guint tick = g_timeout_add(
        50,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &fired);
    g_main_context_iteration(nullptr, TRUE);
    // A fired timer has already removed itself by returning G_SOURCE_REMOVE, so only an unfired
    // one is removed here. It must not survive this turn, since it writes to `fired` on this stack
    // frame.
    if (!fired) g_source_remove(tick);
  }
  return true;
}

void pump_pending() {
  while (g_main_context_pending(nullptr) != FALSE) g_main_context_iteration(nullptr, FALSE);
}

bool wait_loaded(WebKitWebView* view) {
  bool finished = false;
  const gulong handler =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         // Only the FINISHED event sets the flag. A load that finished before this
                         // call is never seen and ends in a timeout, so callers start the load
                         // first.
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                       }),
                       &finished);
  const bool ok = pump_until([&] { return finished; });
  // The handler writes to `finished` on this stack frame, so it is disconnected on every path,
  // including a timeout.
  g_signal_handler_disconnect(view, handler);
  return ok;
}

std::string run_js(WebKitWebView* view, const std::string& body, const std::string* message) {
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  // With no message, args stays null and the function runs without arguments.
  GVariant* args = nullptr;
  if (message != nullptr) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(message->c_str()));
    args = g_variant_builder_end(&builder);
  }
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A null value means the function threw or the call failed; `error` is still checked for
        // null before it is read.
        if (value == nullptr) {
          out->text = std::string("error: ") + (error != nullptr ? error->message : "unknown");
          if (error != nullptr) g_error_free(error);
        } else {
          if (jsc_value_is_undefined(value)) {
            out->text = "undefined";
          } else {
            // Indent 0 gives compact JSON, so a result comes back as exact text such as 42 or
            // {"ok":null}, which tests compare byte for byte. A null from jsc_value_to_json is
            // reported as undefined, like an undefined value.
            char* json = jsc_value_to_json(value, 0);
            out->text = json != nullptr ? json : "undefined";
            g_free(json);
          }
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  // On timeout this returns a text starting with "error:", the same form as a thrown exception.
  if (!pump_until([&] { return outcome.done; })) return "error: the script did not finish";
  return outcome.text;
}

GDBusConnection* connect_to_session_bus() {
  GError* error = nullptr;
  // Opens a new connection of its own rather than the process's shared bus connection. The two
  // flags make it authenticate and register with the bus daemon, like any other client.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // EXPECT_NE is non-fatal, so the test goes on and the caller receives null.
  EXPECT_NE(connection, nullptr) << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  return connection;
}

}  // namespace zelka::testing
