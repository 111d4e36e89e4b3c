// The window "main" as GTK and X see it, and what its page may load.

#include <httplib.h>

#include <thread>

#include "gui_fixture.h"
// After the test headers: Xlib defines macros (None, Bool) that clash with them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace zelka::testing {
namespace {

using nlohmann::json;

class Window : public ShellFixture {
 protected:
  // Returns (width, height) as GTK currently reports it; both start at 0, so a failed query reads
  // as {0, 0}.
  std::pair<int, int> size() {
    int w = 0;
    int h = 0;
    gtk_window_get_size(window(), &w, &h);
    return {w, h};
  }
  // Asks for a size and waits until the window has answered the request.
  std::pair<int, int> resize(int width, int height) {
    // The old size is kept so the wait can tell when GTK has applied the request. A request that
    // lands on the current size never changes size(), so the wait runs its full 10 s and returns
    // the unchanged size.
    const auto before = size();
    gtk_window_resize(window(), width, height);
    pump_until([&] { return size() != before; }, std::chrono::seconds(10));
    return size();
  }
};

// The window must be mapped before its size and state are read; the assertion stops the test if it
// never maps.
TEST_F(Window, OpensAt900By700WithItsTitle) {
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window())) != FALSE; }));
  EXPECT_EQ(size(), std::make_pair(900, 700));
  EXPECT_STREQ(gtk_window_get_title(window()), "Zelka Desktop");
  EXPECT_TRUE(gtk_window_get_resizable(window()));
  EXPECT_TRUE(gtk_window_get_decorated(window()));
  EXPECT_TRUE(gtk_window_get_deletable(window()));
  EXPECT_FALSE(gtk_window_is_maximized(window()));
}

TEST_F(Window, CannotShrinkBelow500By400AndHasNoMaximum) {
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window())) != FALSE; }));
  // Each request starts from the previous result. 200x150 is raised to the 500x400 minimum,
  // 1200x1000 is kept as is because there is no maximum, and 480x900 raises only the width to 500.
  EXPECT_EQ(resize(200, 150), std::make_pair(500, 400));
  EXPECT_EQ(resize(1200, 1000), std::make_pair(1200, 1000));
  EXPECT_EQ(resize(480, 900), std::make_pair(500, 900));

  // What the window manager is told.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window()));
  // GDK_WINDOW_XDISPLAY and GDK_WINDOW_XID work only on X11 windows, so the test stops under any
  // other GDK backend.
  ASSERT_TRUE(GDK_IS_X11_WINDOW(gdk));
  XSizeHints hints{};
  long supplied = 0;
  // XGetWMNormalHints returns 0 when the window has no WM_NORMAL_HINTS property, and supplied
  // receives the flags that property can hold.
  ASSERT_NE(XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hints, &supplied), 0);
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 500);
  EXPECT_EQ(hints.min_height, 400);
  // With no PMaxSize flag the window manager gets no upper bound, which agrees with the 1200x1000
  // resize above.
  EXPECT_FALSE(hints.flags & PMaxSize);
}

TEST_F(Window, IconIsTheFavicon) {
  GdkPixbuf* icon = gtk_window_get_icon(window());
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  const shell::WindowIcon& expected = shell_->embedded().icon;
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  // Pixbuf rows may be padded beyond 32*4 bytes, so each row starts at y*stride. The expected RGBA
  // buffer is packed at 128 bytes per row, so comparing row by row leaves any padding out.
  const int stride = gdk_pixbuf_get_rowstride(icon);
  for (int y = 0; y < 32; ++y) {
    EXPECT_EQ(std::memcmp(pixels + y * stride, expected.rgba.data() + y * 32 * 4, 32 * 4), 0) << "row " << y;
  }
}

// The page fetches each path and records status, content type, CORS header and body length. The
// table expects the query string to be ignored, %2E to be decoded to '.', an extensionless path to
// map to its .html file, a trailing slash to map to index.html, and an unknown path to fall back
// to index.html with status 200.
TEST_F(Window, AssetsComeWithTheirTypeAndOrigin) {
  const std::string result = run_js(view(), R"(
    const out = [];
    for (const path of ['/', '/app.js?v=1', '/style.css', '/_app/version.json', '/favicon%2Epng', '/about',
                        '/guide/', '/no/such/page']) {
      const r = await fetch(path);
      const body = await r.arrayBuffer();
      out.push([path, r.status, r.headers.get('content-type'), r.headers.get('access-control-allow-origin'),
                body.byteLength]);
    }
    return out;
  )");
  const std::filesystem::path dir = ZELKA_FIXTURE_ASSETS_DIR;
  // Expected lengths are read from the asset files on disk, so the table stays right when the
  // fixtures change.
  auto bytes = [&](const char* name) { return std::filesystem::file_size(dir / name); };
  const json expected = json::array({
      json::array({"/", 200, "text/html", "zelka://localhost", bytes("index.html")}),
      json::array({"/app.js?v=1", 200, "text/javascript", "zelka://localhost", bytes("app.js")}),
      json::array({"/style.css", 200, "text/css", "zelka://localhost", bytes("style.css")}),
      json::array({"/_app/version.json", 200, "application/json", "zelka://localhost", bytes("_app/version.json")}),
      json::array({"/favicon%2Epng", 200, "image/png", "zelka://localhost", bytes("favicon.png")}),
      json::array({"/about", 200, "text/html", "zelka://localhost", bytes("about.html")}),
      json::array({"/guide/", 200, "text/html", "zelka://localhost", bytes("guide/index.html")}),
      json::array({"/no/such/page", 200, "text/html", "zelka://localhost", bytes("index.html")}),
  });
  EXPECT_EQ(json::parse(result), expected) << result;
  // run_js returns its result as JSON, so the file text is JSON-encoded with json(...).dump() to
  // compare the exact body.
  EXPECT_EQ(run_js(view(), "return await (await fetch('/_app/version.json')).text();"),
            json(testing::read_file(dir / "_app/version.json")).dump());
}

TEST_F(Window, ThePageMayFetchFromTheLocalModelServerOnLoopback) {
  // A server like the local model server: it allows any origin.
  httplib::Server server;
  server.set_keep_alive_max_count(1);  // no idle connection to wait out at stop()
  std::string seen_origin;
  server.Get("/v1/status", [&](const httplib::Request& req, httplib::Response& res) {
    seen_origin = req.get_header_value("Origin");
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content(R"({"backend":"local","model_loaded":true})", "application/json");
  });
  // Binding before listening yields the port before the server thread starts, so the URL can be
  // built without a race. A port of 0 or less means the bind failed.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks, so it runs on its own thread while this thread drives the page's
  // fetch.
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/status";
  // The URL reaches the script as its message variable instead of being spliced into the source.
  const std::string result = run_js(view(), "const r = await fetch(message); return [r.status, await r.text()];", &url);
  // stop() has to come before join(), because listen_after_bind returns only once the server is
  // stopped.
  server.stop();
  serving.join();
  EXPECT_EQ(result, R"([200,"{\"backend\":\"local\",\"model_loaded\":true}"])");
  // The fetch carried the page's origin in its Origin header, and the server recorded it.
  EXPECT_EQ(seen_origin, "zelka://localhost");
}

// Records every navigation the view is asked to decide on.
gboolean record_navigation(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
  // values[1] is the decision object and values[2] its type. Response decisions are skipped.
  // Returning TRUE keeps the emission hook installed for later emissions.
  if (g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return TRUE;
  }
  // This cast holds only for navigation and new-window decisions, which the check above
  // guarantees.
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  static_cast<std::vector<std::string>*>(data)->push_back(
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return TRUE;
}

TEST_F(Window, NavigatesOnlyWithinItsOwnOrigin) {
  std::vector<std::string> asked;
  const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  // An emission hook sees decide-policy on every web view without connecting to this one. It
  // points at the local asked, so it is removed at the end of the test.
  const gulong hook = g_signal_add_emission_hook(signal, 0, record_navigation, &asked, nullptr);

  // Off-origin navigations are refused; the page stays where it is.
  for (const char* target : {"https://example.com/", "http://127.0.0.1:9379/", "data:text/html,<p>x</p>"}) {
    asked.clear();
    run_js(view(), std::string("location.href = ") + json(target).dump() + "; return 1;");
    // Seeing the hook fire shows the navigation reached a policy decision. pump_pending then lets
    // any allowed load begin before location is read back.
    ASSERT_TRUE(pump_until([&] { return !asked.empty(); })) << target;
    EXPECT_EQ(asked.front(), target);
    pump_pending();
    EXPECT_EQ(run_js(view(), "return location.href;"), "\"zelka://localhost/\"") << target;
  }
  // No new window opens.
  EXPECT_EQ(run_js(view(), "return window.open('https://example.com/') === null;"), "true");
  // A same-origin target opened in a new window also gets null from window.open.
  EXPECT_EQ(run_js(view(), "return window.open('/about', '_blank') === null;"), "true");
  pump_pending();
  GList* toplevels = gtk_window_list_toplevels();
  int windows = 0;
  // Only visible toplevels are counted, so the single expected one is the main window.
  for (GList* l = toplevels; l != nullptr; l = l->next) windows += gtk_widget_get_visible(GTK_WIDGET(l->data)) ? 1 : 0;
  g_list_free(toplevels);
  EXPECT_EQ(windows, 1);

  // Within the origin, navigation works and the bridge still answers.
  run_js(view(), "location.href = '/about'; return 1;");
  // This navigation is allowed and loads a new page, so the test waits for the load to finish.
  ASSERT_TRUE(wait_loaded(view()));
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "zelka://localhost/about");
  // call() goes through the bridge, so this checks that the bridge works on the page reached by
  // navigating.
  EXPECT_EQ(call("app:name"), R"({"ok":"zelka-desktop"})");
  g_signal_remove_emission_hook(signal, hook);
}

// The clipboard as a program that has copied a picture with a caption holds it.
struct ClipboardParts {
  // Bytes handed out for the image/png target, whose entry has info 0.
  std::string png;
  // Caption handed out for every text target, whose entries have info 1.
  std::string text;
};

// GTK calls this when a client asks for the clipboard contents. info is the third field of the
// matching GtkTargetEntry, so 0 selects the PNG and any other value selects the caption.
void hand_out_part(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* parts = static_cast<const ClipboardParts*>(data);
  const std::string& part = info == 0 ? parts->png : parts->text;
  // Format 8 means the length is counted in bytes. The requested target is echoed back so the
  // reply matches what was asked for.
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(part.data()), static_cast<gint>(part.size()));
}

TEST_F(Window, APasteOfAnImageIsReadFromTheClipboardWhileThePasteRuns) {
  const ClipboardParts parts{read_file(std::filesystem::path(ZELKA_FIXTURE_ASSETS_DIR) / "favicon.png"), "a caption"};
  GtkTargetEntry targets[] = {{const_cast<gchar*>("image/png"), 0, 0},
                              {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 1},
                              {const_cast<gchar*>("UTF8_STRING"), 0, 1},
                              {const_cast<gchar*>("text/plain"), 0, 1}};
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The clipboard keeps a pointer to parts, which lives on the stack, so it is cleared before the
  // test ends. The clear function is null, so nothing is freed.
  ASSERT_TRUE(gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), hand_out_part, nullptr,
                                          const_cast<ClipboardParts*>(&parts)));

  // What the page's paste event shows, and what reading the clipboard during it gives.
  run_js(view(), R"(
    const box = document.createElement('textarea');
    document.body.append(box);
    window.__pasted = null;
    box.addEventListener('paste', (event) => {
      const shown = [...event.clipboardData.types];
      window.__pasted = navigator.clipboard.read().then(
        async (items) => ({ shown, read: await Promise.all(items.map(async (item) => Object.fromEntries(
          await Promise.all(item.types.map(async (type) => [type, (await item.getType(type)).size])))))}),
        (error) => ({ shown, error: String(error) }));
    });
    box.focus();
    return 1;)");
  // The paste runs as an editing command, so the focused textarea receives a real paste event.
  webkit_web_view_execute_editing_command(view(), WEBKIT_EDITING_COMMAND_PASTE);
  // The handler stores a promise in __pasted. The wait only checks that it was set, and the next
  // line awaits it.
  ASSERT_TRUE(pump_until([&] { return run_js(view(), "return window.__pasted !== null;") == "true"; }));
  const json got = json::parse(run_js(view(), "return await window.__pasted;"));
  gtk_clipboard_clear(clipboard);

  // The engine shows the paste no types at all while the clipboard holds an
  // image; the page reads the image itself, and no permission is asked.
  EXPECT_EQ(got, (json{{"shown", json::array()},
                       {"read", json::array({{{"text/plain", parts.text.size()}, {"image/png", parts.png.size()}}})}}))
      << got.dump();
}

}  // namespace
}  // namespace zelka::testing
