#pragma once
// Helpers for tests that drive real GTK windows and WebKit views under Xvfb.
// Loading this support points HOME and the XDG directories at a temporary
// directory before anything reads them, so nothing touches the real home.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace zelka::testing {

// The temporary home of this test process.
const std::filesystem::path& test_home();

// Initialises GTK once; false when there is no display to open.
bool init_gtk();

// Iterates the main loop until `done` holds; gives up after `limit`, a
// safety net against a hang, never a measure of speed.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

// Runs what the main loop has ready, without waiting.
void pump_pending();

// Waits for the view's current load to finish.
bool wait_loaded(WebKitWebView* view);

// Runs the body of an async JavaScript function in the page; `message`, when
// given, is its argument `message`. Returns the result as JSON text
// ("undefined" for no value), or "error: <text>" when the function throws.
std::string run_js(WebKitWebView* view, const std::string& body, const std::string* message = nullptr);

// A connection of its own to the session bus that DBUS_SESSION_BUS_ADDRESS
// names, as another program on the desktop would have; null, with a test
// failure, when there is none.
GDBusConnection* connect_to_session_bus();

}  // namespace zelka::testing
