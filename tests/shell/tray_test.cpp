// The tray family, called by the page of a real window, against a tray host
// of the test's own: a private session bus (a real dbus-daemon) on which the
// test owns the status-notifier watcher, records the items that register, and
// reads their properties and menus over the bus as a desktop's tray would.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "gui_fixture.h"

namespace zelka::testing {
namespace {

using nlohmann::json;

// Drives a page's tray commands in a real window and checks them from the desktop's side. The
// suite setup writes a permissive bus config, starts one dbus-daemon for the whole suite and
// exports its address as the session bus. TrayHost connects separately, owns the
// StatusNotifierWatcher name, records each RegisterStatusNotifierItem call and NewStatus signal,
// and reads item properties and dbusmenu layouts over the bus. Tests send page commands through
// the fixture's call and call_json, wait with pump_until, and compare exact JSON answers, icon
// file pixels and the count of icon folders in the runtime directory.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// A registered item: the bus name it registered from and its object path.
struct Item {
  // The registering sender's unique name when the item registered by object path, otherwise the
  // service name it gave.
  std::string bus_name;
  std::string path;
};

// The desktop's side: a connection of its own to the private bus, the watcher
// name, and what the items told it.
class TrayHost {
 public:
  // Built on a separate connection so the host is a different bus peer from the shell.
  TrayHost() {
    connection_ = connect_to_session_bus();
    if (connection_ == nullptr) return;
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // No set-property handler: every watcher property is read-only.
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    // Subscribes to NewStatus from any sender and path, so a closed item's final Passive is seen
    // even though its object then disappears.
    statuses_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, kItemInterface, "NewStatus", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char* path, const char*, const char*, GVariant* params, gpointer self) {
          const char* status = nullptr;
          g_variant_get(params, "(&s)", &status);
          static_cast<TrayHost*>(self)->statuses.push_back(std::string(path) + " " + status);
        },
        this, nullptr);
    // The constructor waits until the name is acquired, so a test that creates the host first has
    // the watcher in place before any item is made.
    owner_ = g_bus_own_name_on_connection(
        connection_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) { static_cast<TrayHost*>(self)->owned_ = true; }, nullptr,
        this, nullptr);
    EXPECT_TRUE(pump_until([&] { return owned_; }));
  }
  // Undoes the constructor's work: unowns the name, unsubscribes, unregisters, then closes and
  // releases the connection.
  ~TrayHost() {
    if (connection_ == nullptr) return;
    g_bus_unown_name(owner_);
    g_dbus_connection_signal_unsubscribe(connection_, statuses_);
    g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node_);
  }

  std::vector<Item> items;
  std::vector<std::string> statuses;  // "<path> <status>" of every NewStatus signal

  // Calls `method` and waits for its answer; null with `error` set on failure.
  GVariant* call(const Item& item, const char* interface, const char* method, GVariant* params,
                 std::string* error = nullptr) {
    // Lives on this frame. The callback writes into it, which is why the call waits with
    // pump_until before returning.
    struct Wait {
      bool done = false;
      GVariant* result = nullptr;
      std::string error;
    } wait;
    g_dbus_connection_call(
        connection_, item.bus_name.c_str(), item.path.c_str(), interface, method, params, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* e = nullptr;
          w->result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
          if (e != nullptr) {
            w->error = e->message;
            g_error_free(e);
          }
          w->done = true;
        },
        &wait);
    EXPECT_TRUE(pump_until([&] { return wait.done; }));
    if (error != nullptr) *error = wait.error;
    // The caller owns a non-null result and must unref it.
    return wait.result;
  }

  // The item's properties as JSON: texts as texts, anything else in GVariant's print form.
  json properties(const Item& item, std::string* error = nullptr) {
    // One GetAll on the standard Properties interface fetches every StatusNotifierItem property at
    // once.
    GVariant* all =
        call(item, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kItemInterface), error);
    // A failed call becomes JSON null, which tests compare with nullptr after the error has been
    // stored.
    if (all == nullptr) return nullptr;
    json out = json::object();
    GVariantIter* iter = nullptr;
    g_variant_get(all, "(a{sv})", &iter);
    const char* name = nullptr;
    GVariant* value = nullptr;
    // The {&sv} format hands out a new reference to each value, which the loop releases at the end
    // of every pass.
    while (g_variant_iter_next(iter, "{&sv}", &name, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
          g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        // Strings and object paths become plain JSON text so tests can compare Title, Status or
        // IconThemePath directly. Other types are stored as GVariant text.
        out[name] = g_variant_get_string(value, nullptr);
      } else {
        gchar* printed = g_variant_print(value, FALSE);
        out[name] = printed;
        g_free(printed);
      }
      g_variant_unref(value);
    }
    g_variant_iter_free(iter);
    g_variant_unref(all);
    return out;
  }

  // The labels of the top level of the item's menu, with their menu ids.
  std::vector<std::pair<int, std::string>> menu(const Item& item) {
    std::vector<std::pair<int, std::string>> out;
    // The Menu property holds the object path of the item's dbusmenu. It is empty when absent.
    const std::string path = properties(item).value("Menu", "");
    // Parent id 0 is the root, depth -1 asks for every level, and the empty list asks for all
    // properties. Only the top level is read here.
    GVariant* layout = call(Item{item.bus_name, path}, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (layout == nullptr) return out;
    // Child 1 of the reply is the root entry (id, properties, children). Its child 2 is the array
    // of children.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // Each child is boxed in a variant, so it is unwrapped before reading its id and properties.
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const char* label = "";
      // A child without a label keeps the empty string.
      g_variant_lookup(props, "label", "&s", &label);
      out.emplace_back(id, label);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return out;
  }

  // The desktop tells the item that its menu entry `id` was clicked.
  void click(const Item& item, int id) {
    const std::string path = properties(item).value("Menu", "");
    // The arguments are the entry id, the event type "clicked", a placeholder int32 variant, and a
    // zero timestamp.
    GVariant* done = call(Item{item.bus_name, path}, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    EXPECT_NE(done, nullptr);
    if (done != nullptr) g_variant_unref(done);
  }

 private:
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    // Only item registrations are recorded. Every other method gets an empty success reply.
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item may name a bus name or, as here, its object path on the caller's name.
      if (service[0] == '/') {
        // The sender's unique name is the only way to reach an item that registered by path.
        self->items.push_back(Item{sender, service});
      } else {
        self->items.push_back(Item{service, "/StatusNotifierItem"});
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    const std::string property = name;
    // The host always reports itself as registered.
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    // Returns the recorded paths only, not bus names. The pointers stay valid because
    // g_variant_new_strv copies them while items is unchanged.
    std::vector<const char*> names;
    for (const Item& item : self->items) names.push_back(item.path.c_str());
    return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint statuses_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
};

class Tray : public ShellFixture {
 protected:
  // One private session bus for the whole suite: the process's session
  // connection is made once and kept.
  static void SetUpTestSuite() {
    // A session bus that starts no services: nothing that the window asks
    // for on the bus (such as the accessibility bus) is launched beside it.
    const std::string config = (test_home() / "session-bus.conf").string();
    // Listens on a unix socket in the test home with EXTERNAL auth, and its policy lets any peer
    // send to, eavesdrop on and own any name.
    const std::string text = "<busconfig><type>session</type><listen>unix:tmpdir=" + test_home().string() +
                             "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    ASSERT_TRUE(g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr));
    const std::string config_arg = "--config-file=" + config;
    // --print-address with no value prints the address to standard output, which is the pipe read
    // below.
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>(config_arg.c_str()),
                     const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address"), nullptr};
    gint out = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr,
                                         static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                         nullptr, nullptr, &bus_pid_, nullptr, &out, nullptr, &error))
        << (error != nullptr ? error->message : "");
    std::string address;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;
    ::close(out);
    // An empty address means the daemon exited or printed nothing, and every later bus step would
    // fail.
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The bus goes away before the process does: that must not end it.
    if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(session, FALSE);
      g_object_unref(session);
    }
    // The daemon is only stopped if it was spawned. g_spawn_close_pid follows waitpid to release
    // the pid.
    if (bus_pid_ > 0) {
      ::kill(bus_pid_, SIGTERM);
      ::waitpid(bus_pid_, nullptr, 0);
      g_spawn_close_pid(bus_pid_);
    }
  }

  // Expected answers are built and dumped in the same form as real answers, so the tests compare
  // them as text.
  static std::string err(const std::string& text) { return json{{"err", text}}.dump(); }
  static std::string ok(const json& value) { return json{{"ok", value}}.dump(); }

  std::uint32_t image(const std::vector<int>& rgba, int width, int height) {
    // image:new answers the rid directly under "ok", while menu:new and tray:new nest it in an
    // object. A missing rid reads as 0.
    return call_json("image:new", {{"rgba", rgba}, {"width", width}, {"height", height}}).value("ok", 0u);
  }
  std::uint32_t menu_item(const std::string& id, const std::string& text) {
    return call_json("menu:new", {{"kind", "MenuItem"}, {"options", {{"id", id}, {"text", text}}}})["ok"].value("rid",
                                                                                                                0u);
  }
  std::uint32_t menu(const std::vector<std::uint32_t>& items) {
    return call_json("menu:new", {{"kind", "Menu"}, {"options", {{"items", items}}}})["ok"].value("rid", 0u);
  }
  std::uint32_t tray(const json& options) {
    return call_json("tray:new", {{"options", options}})["ok"].value("rid", 0u);
  }

  // The pixels of the icon file that the desktop is told to show.
  static std::vector<int> icon_pixels(const json& properties) {
    // The desktop finds the icon as `<IconThemePath>/<IconName>.png`, so the same path is rebuilt
    // here.
    const std::string file = properties.value("IconThemePath", "") + "/" + properties.value("IconName", "") + ".png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (pixbuf == nullptr) return {};
    std::vector<int> out;
    const guint8* p = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
      // Each row is read only up to width times channels, skipping rowstride padding. For an RGBA
      // file the output is a flat RGBA list comparable with the page's input.
      for (int x = 0; x < gdk_pixbuf_get_width(pixbuf) * gdk_pixbuf_get_n_channels(pixbuf); ++x) {
        out.push_back(p[y * gdk_pixbuf_get_rowstride(pixbuf) + x]);
      }
    }
    g_object_unref(pixbuf);
    return out;
  }

  static std::size_t icon_folders() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(g_get_user_runtime_dir())) {
      // Counts folders in the runtime directory whose names start with the tray prefix. The tests
      // expect one per live tray icon that has an image.
      if (entry.path().filename().string().rfind("zelka-desktop-tray-", 0) == 0) ++n;
    }
    return n;
  }

  // Static because the daemon belongs to the whole suite, not to one test.
  static GPid bus_pid_;
};

GPid Tray::bus_pid_ = 0;

TEST_F(Tray, CallsAndTheirAnswers) {
  const std::uint32_t icon = image({255, 0, 0, 255}, 1, 1);
  const std::uint32_t open = menu_item("open", "Open");
  const std::uint32_t top = menu({open});
  const json made =
      call_json("tray:new", {{"options", {{"id", "main"}, {"icon", icon}, {"menu", top}, {"title", "Zelka"}}}});
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  const std::uint32_t rid = made["ok"]["rid"];
  EXPECT_EQ(made["ok"]["id"], "main");
  // A tray made without options gets a generated id starting with "tray-".
  const json plain = call_json("tray:new")["ok"];
  EXPECT_EQ(plain["id"].get<std::string>().rfind("tray-", 0), 0u) << plain.dump();
  const std::string r = std::to_string(rid);
  // An id 1000 past the newest rid, expected to be unused.
  const std::string missing = std::to_string(plain["rid"].get<std::uint32_t>() + 1000);

  // The cases run in order on shared state. The menu is cleared and then set again, "main" is
  // removed, and the last lookups expect it and the plain tray to be gone.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"tray:get_by_id", {{"id", "main"}}, ok({{"rid", rid}, {"id", "main"}})},
      {"tray:get_by_id", {{"id", "none"}}, ok(nullptr)},
      {"tray:get_by_id", json::object(),
       err("invalid args `id` for command `tray:get_by_id`: command tray:get_by_id missing required key id")},
      {"tray:new", {{"options", {{"id", "main"}}}}, err("tray:new: the page already has a tray icon with id \"main\"")},
      {"tray:new", {{"options", 3}}, err("invalid args `options` for command `tray:new`: expected an object")},
      {"tray:new", {{"options", {{"id", 7}}}}, err("invalid args `id` for command `tray:new`: expected a string")},
      {"tray:new", {{"options", {{"tooltip", "Hello"}}}}, err("tray:new: tray icons on this desktop show no tooltip")},
      {"tray:new",
       {{"options", {{"icon", open}}}},
       err("tray:new: resource " + std::to_string(open) + " is a menu item, not an image")},
      {"tray:new",
       {{"options", {{"title", std::string(4097, 't')}}}},
       err("invalid args `title` for command `tray:new`: expected a text of at most 4096 bytes")},
      {"tray:set_title", {{"rid", rid}, {"title", "Zelka Desktop"}}, ok(nullptr)},
      {"tray:set_title", {{"rid", rid}, {"title", nullptr}}, ok(nullptr)},
      {"tray:set_title",
       {{"rid", rid}, {"title", 5}},
       err("invalid args `title` for command `tray:set_title`: expected a string")},
      {"tray:set_title",
       {{"rid", rid}, {"title", std::string("a\0b", 3)}},
       err("invalid args `title` for command `tray:set_title`: expected a text without NUL characters")},
      {"tray:set_title",
       {{"rid", top}, {"title", "x"}},
       err("tray:set_title: resource " + std::to_string(top) + " is a menu, not a tray icon")},
      {"tray:set_title",
       {{"rid", icon}, {"title", "x"}},
       err("tray:set_title: resource " + std::to_string(icon) + " is an image, not a tray icon")},
      {"tray:set_title",
       {{"rid", std::stoul(missing)}, {"title", "x"}},
       err("tray:set_title: there is no resource with id " + missing + ": it was never made or has been closed")},
      {"tray:set_title",
       {{"rid", "1"}},
       err("invalid args `rid` for command `tray:set_title`: expected a resource id")},
      {"tray:set_title", json::object(),
       err("invalid args `rid` for command `tray:set_title`: command tray:set_title missing required key rid")},
      {"tray:set_tooltip",
       {{"rid", rid}, {"tooltip", "Hello"}},
       err("tray:set_tooltip: tray icons on this desktop show no tooltip")},
      {"tray:set_tooltip", {{"rid", rid}, {"tooltip", nullptr}}, ok(nullptr)},
      {"tray:set_visible", {{"rid", rid}, {"visible", false}}, ok(nullptr)},
      {"tray:set_visible", {{"rid", rid}, {"visible", true}}, ok(nullptr)},
      {"tray:set_visible",
       {{"rid", rid}, {"visible", "no"}},
       err("invalid args `visible` for command `tray:set_visible`: expected a boolean")},
      {"tray:set_visible",
       {{"rid", rid}},
       err("invalid args `visible` for command `tray:set_visible`: command tray:set_visible missing required key "
           "visible")},
      {"tray:set_icon", {{"rid", rid}, {"icon", icon}}, ok(nullptr)},
      {"tray:set_icon",
       {{"rid", rid}, {"icon", top}},
       err("tray:set_icon: resource " + std::to_string(top) + " is a menu, not an image")},
      {"tray:set_icon",
       {{"rid", rid}, {"icon", -3}},
       err("invalid args `icon` for command `tray:set_icon`: expected a resource id")},
      {"tray:set_icon", {{"rid", rid}, {"icon", nullptr}}, ok(nullptr)},
      {"tray:set_menu",
       {{"rid", rid}, {"menu", open}},
       err("tray:set_menu: resource " + std::to_string(open) + " is a menu item, not a menu")},
      {"tray:set_menu",
       {{"rid", rid}, {"menu", rid}},
       err("tray:set_menu: resource " + r + " is a tray icon, not a menu")},
      {"tray:set_menu", {{"rid", rid}, {"menu", nullptr}}, ok(nullptr)},
      {"tray:set_menu", {{"rid", rid}, {"menu", top}}, ok(nullptr)},
      {"tray:set_temp_dir_path",
       {{"rid", rid}, {"path", "/tmp"}},
       err("tray:set_temp_dir_path: the shell keeps tray icon files in a private folder of its own; a page may not "
           "choose where they are written")},
      {"tray:set_temp_dir_path", {{"rid", rid}, {"path", nullptr}}, ok(nullptr)},
      {"tray:set_icon_as_template",
       {{"rid", rid}, {"asTemplate", true}},
       err("tray:set_icon_as_template: template icons are not available on this desktop")},
      {"tray:set_icon_as_template", {{"rid", rid}, {"asTemplate", false}}, ok(nullptr)},
      {"tray:set_menu_on_left_click",
       {{"rid", rid}, {"onLeft", false}},
       err("tray:set_menu_on_left_click: this desktop shows a tray icon's menu on every click")},
      {"tray:set_menu_on_left_click", {{"rid", rid}, {"onLeft", true}}, ok(nullptr)},
      {"tray:set_menu_on_right_click", {{"rid", rid}, {"onRight", true}}, ok(nullptr)},
      {"tray:set_menu_on_right_click",
       {{"rid", rid}, {"onRight", false}},
       err("tray:set_menu_on_right_click: this desktop shows a tray icon's menu on every click")},
      {"image:size", {{"rid", rid}}, err("image:size: resource " + r + " is a tray icon, not an image")},
      {"menu:items", {{"rid", rid}}, err("menu:items: resource " + r + " is a tray icon, not a menu item")},
      {"tray:remove_by_id", {{"id", "none"}}, err("tray:remove_by_id: the page has no tray icon with id \"none\"")},
      {"tray:remove_by_id", {{"id", "main"}}, ok(nullptr)},
      {"tray:get_by_id", {{"id", "main"}}, ok(nullptr)},
      {"tray:set_title",
       {{"rid", rid}, {"title", "x"}},
       err("tray:set_title: there is no resource with id " + r + ": it was never made or has been closed")},
      {"resources:close", {{"rid", plain["rid"]}}, ok(nullptr)},
      {"tray:get_by_id", {{"id", plain["id"]}}, ok(nullptr)},
  };
  // A failing case prints its command and arguments.
  for (const auto& [cmd, args, expected] : cases) EXPECT_EQ(call(cmd, args), expected) << cmd << " " << args.dump();
  // Only the image and the two menu resources are left: no refused call made a tray icon.
  EXPECT_EQ(shell_->resources().count("main"), 3u);
  // No folder is left: "main" lost its icon and was removed, and the plain tray never had one.
  EXPECT_EQ(icon_folders(), 0u);
}

TEST_F(Tray, TheDesktopSeesTheItemItsIconTitleMenuAndVisibility) {
  // The host comes first, so the item can register with it as soon as it is made.
  TrayHost host;
  record_events("menu-event");
  const std::uint32_t red = image({255, 0, 0, 255, 0, 0, 255, 128}, 2, 1);
  const std::uint32_t top = menu({menu_item("open", "Open"), menu_item("quit", "Quit")});
  const std::uint32_t rid = tray({{"id", "main"}, {"icon", red}, {"menu", top}, {"title", "Zelka"}});
  ASSERT_NE(rid, 0u);
  ASSERT_TRUE(pump_until([&] { return host.items.size() == 1; }));
  const Item item = host.items[0];
  // The object path starts with the ayatana notification-item prefix followed by the tray's own
  // prefix.
  EXPECT_EQ(item.path.rfind("/org/ayatana/NotificationItem/zelka_desktop_tray_", 0), 0u) << item.path;

  json props = host.properties(item);
  EXPECT_EQ(props.value("Title", ""), "Zelka");
  EXPECT_EQ(props.value("Status", ""), "Active");
  EXPECT_EQ(props.value("Category", ""), "ApplicationStatus");
  EXPECT_EQ(props.value("Id", "").rfind("zelka-desktop-tray-", 0), 0u) << props.dump();
  // The item carries no tooltip, as the answers say.
  EXPECT_FALSE(props.contains("ToolTip")) << props.dump();
  // The icon file must hold the two pixels exactly, including the partial alpha of 128.
  EXPECT_EQ(icon_pixels(props), (std::vector<int>{255, 0, 0, 255, 0, 0, 255, 128}));
  const std::string folder = props.value("IconThemePath", "");
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  EXPECT_EQ(call("tray:set_title", {{"rid", rid}, {"title", "Zelka — 2 new"}}), ok(nullptr));
  EXPECT_EQ(call("tray:set_visible", {{"rid", rid}, {"visible", false}}), ok(nullptr));
  // A 300 x 300 image is larger than the icon limit. Its file comes out 256 wide, as checked
  // below.
  const std::uint32_t big = image(std::vector<int>(300 * 300 * 4, 200), 300, 300);
  EXPECT_EQ(call("tray:set_icon", {{"rid", rid}, {"icon", big}}), ok(nullptr));
  props = host.properties(item);
  EXPECT_EQ(props.value("Title", ""), "Zelka — 2 new");
  // Invisible shows as Passive, and visible again as Active.
  EXPECT_EQ(props.value("Status", ""), "Passive");
  EXPECT_EQ(props.value("IconThemePath", ""), folder);
  // A new name for the new image (a desktop keeps icons by name); the old file is gone.
  EXPECT_EQ(props.value("IconName", ""), "icon-2");
  EXPECT_FALSE(std::filesystem::exists(folder + "/icon-1.png"));
  GdkPixbuf* scaled = gdk_pixbuf_new_from_file((folder + "/icon-2.png").c_str(), nullptr);
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(scaled), 256);
  g_object_unref(scaled);
  EXPECT_EQ(call("tray:set_visible", {{"rid", rid}, {"visible", true}}), ok(nullptr));
  EXPECT_EQ(host.properties(item).value("Status", ""), "Active");

  // The menu: what the desktop shows, and a click on it reaches the page.
  auto entries = host.menu(item);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, "Open");
  EXPECT_EQ(entries[1].second, "Quit");
  host.click(item, entries[1].first);
  // got_events returns JSON text. More than 10 characters means at least one event beyond the
  // empty "[]".
  ASSERT_TRUE(pump_until([&] { return got_events().size() > 10; }));
  EXPECT_EQ(got_events(), R"([["menu-event",{"id":"quit"}]])");
  // A change to the menu shows in the tray.
  const json items = call_json("menu:items", {{"rid", top}})["ok"];
  EXPECT_EQ(call("menu:set_text", {{"rid", items[0]["rid"]}, {"text", "Open…"}}), ok(nullptr));
  // The dbusmenu layout shows the new label without the tray being set again.
  EXPECT_EQ(host.menu(item)[0].second, "Open…");

  // Closed: the desktop is told the item is passive, and it leaves the bus with its files.
  EXPECT_EQ(call("resources:close", {{"rid", rid}}), ok(nullptr));
  // Waits until the most recent NewStatus is Passive for this item's path.
  ASSERT_TRUE(pump_until([&] { return !host.statuses.empty() && host.statuses.back() == item.path + " Passive"; }));
  std::string error;
  // After closing, the item's object is gone from the bus.
  EXPECT_EQ(host.properties(item, &error), nullptr);
  EXPECT_NE(error.find("Object does not exist at path"), std::string::npos) << error;
  // The icon folder goes with the item.
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(icon_folders(), 0u);
}

// No host exists yet, so every call has to succeed without one.
TEST_F(Tray, WithoutATrayHostCallsSucceedAndTheItemAppearsWithTheHost) {
  const std::uint32_t icon = image({0, 255, 0, 255}, 1, 1);
  const std::uint32_t rid = tray({{"id", "late"}, {"icon", icon}, {"title", "Waiting"}});
  ASSERT_NE(rid, 0u);
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"tray:set_title", {{"rid", rid}, {"title", "Still waiting"}}},
           {"tray:set_visible", {{"rid", rid}, {"visible", true}}},
           {"tray:set_icon", {{"rid", rid}, {"icon", icon}}},
           {"tray:set_menu", {{"rid", rid}, {"menu", menu({menu_item("a", "A")})}}}}) {
    EXPECT_EQ(call(cmd, args), ok(nullptr)) << cmd;
  }
  // A host created afterwards must receive exactly one registration carrying the latest title,
  // icon and menu.
  TrayHost host;
  ASSERT_TRUE(pump_until([&] { return host.items.size() == 1; }));
  const json props = host.properties(host.items[0]);
  EXPECT_EQ(props.value("Title", ""), "Still waiting");
  EXPECT_EQ(props.value("Status", ""), "Active");
  EXPECT_EQ(icon_pixels(props), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(host.menu(host.items[0]).size(), 1u);
}

TEST_F(Tray, ManyIconsAreBoundedAndAReloadTakesThemAllAway) {
  TrayHost host;
  const std::uint32_t icon = image({1, 2, 3, 4}, 1, 1);
  std::vector<std::uint32_t> made;
  // 32 trays, each with an icon, reach the page's tray limit.
  for (int i = 0; i < 32; ++i) {
    const json answer = call_json("tray:new", {{"options", {{"icon", icon}}}});
    ASSERT_TRUE(answer.contains("ok")) << i << " " << answer.dump();
    made.push_back(answer["ok"]["rid"]);
  }
  EXPECT_EQ(call("tray:new"), err("tray:new: the page holds 32 tray icons, the most it may: remove some first"));
  // 32 trays plus the one image make 33 resources, and each icon-bearing tray has its own folder.
  EXPECT_EQ(shell_->resources().count("main"), 33u);
  EXPECT_EQ(icon_folders(), 32u);
  ASSERT_TRUE(pump_until([&] { return host.items.size() == 32; }));
  std::set<std::string> paths;
  for (const Item& item : host.items) paths.insert(item.path);
  // Every item registered under a distinct object path.
  EXPECT_EQ(paths.size(), 32u);
  // Made and removed over and over, at the limit: nothing is left behind.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(call("resources:close", {{"rid", made.back()}}), ok(nullptr)) << i;
    const json answer = call_json("tray:new", {{"options", {{"id", "cycle"}, {"icon", icon}}}});
    ASSERT_TRUE(answer.contains("ok")) << i << " " << answer.dump();
    made.back() = answer["ok"]["rid"];
  }
  EXPECT_EQ(shell_->resources().count("main"), 33u);
  EXPECT_EQ(icon_folders(), 32u);

  // Reloading drops all of the page's resources: the table empties, the folders go, and every item
  // goes Passive.
  webkit_web_view_reload(view());
  ASSERT_TRUE(wait_loaded(view()));
  EXPECT_EQ(shell_->resources().count("main"), 0u);
  EXPECT_EQ(icon_folders(), 0u);
  ASSERT_TRUE(pump_until([&] {
    // " Passive" is 8 characters, so this counts statuses ending with it.
    return std::count_if(host.statuses.begin(), host.statuses.end(), [](const std::string& s) {
             return s.size() > 8 && s.substr(s.size() - 8) == " Passive";
           }) >= 32;
  }));
  for (const Item& item : host.items) {
    std::string error;
    // Each item's object is gone from the bus.
    EXPECT_EQ(host.properties(item, &error), nullptr) << item.path;
  }
  // A rid from before the reload resolves to nothing in the new page.
  EXPECT_EQ(call("tray:set_title", {{"rid", made[0]}, {"title", "x"}}),
            err("tray:set_title: there is no resource with id " + std::to_string(made[0]) +
                ": it was never made or has been closed"));
  // The new page starts afresh, and its icons go with the window.
  EXPECT_NE(tray({{"id", "again"}}), 0u);
  // The new tray has no image, so no icon folder is made.
  EXPECT_EQ(icon_folders(), 0u);  // no image, no file
  // Destroying the window also drops its page's resources.
  gtk_widget_destroy(GTK_WIDGET(window()));
  pump_pending();
  EXPECT_EQ(shell_->resources().count("main"), 0u);
}

}  // namespace
}  // namespace zelka::testing
