// The menus family, called by the page of a real window; chosen items are
// activated through GTK.

#include "gui_fixture.h"

namespace zelka::testing {
namespace {

using nlohmann::json;

// Fixture for the menu commands: it makes menu resources through the page's command channel and
// finds the GTK widgets those resources produce inside the real window.
class Menus : public ShellFixture {
 protected:
  // Sends menu:new and returns the payload under "ok". A reply without "ok" is recorded as a test
  // failure rather than aborting, and a null json is returned in that case.
  json made(const std::string& kind, const json& options = json::object()) {
    json answer = call_json("menu:new", {{"kind", kind}, {"options", options}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", json());
  }
  // Takes the resource id from made's answer, or 0 when that object has no "rid" key.
  std::uint32_t rid(const std::string& kind, const json& options = json::object()) {
    return made(kind, options).value("rid", 0u);
  }
  // Builds the exact compact text that call returns for a failure, so expectations compare as
  // whole strings.
  static std::string err(const std::string& text) { return json{{"err", text}}.dump(); }
  // Builds the success counterpart of err; ok(nullptr) gives {"ok":null}, the reply of commands
  // that return nothing.
  static std::string ok(const json& value) { return json{{"ok", value}}.dump(); }

  // A menu bar exists only when the window's child is a box. The scan keeps the last menu bar
  // among the box's children and returns nullptr when there is none.
  GtkWidget* menu_bar() {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window()));
    if (!GTK_IS_BOX(child)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(child));
    GtkWidget* bar = nullptr;
    for (GList* l = children; l != nullptr; l = l->next) {
      if (GTK_IS_MENU_BAR(l->data)) bar = GTK_WIDGET(l->data);
    }
    // Frees only the list returned by GTK, not the widgets it points to.
    g_list_free(children);
    return bar;
  }
  // The menu item widget named `id`, searched through submenus.
  static GtkWidget* find_item(GtkWidget* shell, const std::string& id) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    GtkWidget* found = nullptr;
    // Depth first: each child is checked itself before its submenu, and the loop stops at the
    // first match.
    for (GList* l = children; l != nullptr && found == nullptr; l = l->next) {
      GtkWidget* item = GTK_WIDGET(l->data);
      // The tests rely on each item widget carrying its menu item id as its widget name.
      if (id == gtk_widget_get_name(item)) found = item;
      if (found == nullptr && GTK_IS_MENU_ITEM(item)) {
        // Only menu items with an attached submenu are descended into. Other children end the
        // check at their own name.
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) found = find_item(sub, id);
      }
    }
    g_list_free(children);
    return found;
  }
};

// Builds a small tree (top holds open and view; view holds wrap), then runs a table of commands
// whose replies must match exactly.
TEST_F(Menus, MakeReadAndChangeMenusAndItems) {
  const std::uint32_t open = rid("MenuItem", {{"id", "open"}, {"text", "_Open"}, {"accelerator", "CmdOrCtrl+O"}});
  const std::uint32_t wrap = rid("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}});
  // The separator is later placed in two menus, top and view_menu, so one item may sit in more
  // than one menu.
  const std::uint32_t sep = rid("Predefined", {{"item", "Separator"}, {"id", "sep"}});
  const std::uint32_t view_menu = rid("Submenu", {{"id", "view"}, {"text", "View"}, {"items", {wrap}}});
  const json menu = made("Menu", {{"id", "top"}, {"items", {open, view_menu}}});
  const std::uint32_t top = menu["rid"];
  EXPECT_EQ(menu["id"], "top");
  // image:new returns the bare resource id as its "ok" payload, not an object.
  const json image = call_json("image:new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  const std::uint32_t icon_image = image["ok"];
  const std::uint32_t icon = rid("Icon", {{"id", "ic"}, {"text", "Icon"}, {"icon", icon_image}});

  // The shape that menu:items and menu:get report for each item.
  auto item = [](std::uint32_t r, const std::string& id, const std::string& kind) {
    return json{{"rid", r}, {"id", id}, {"kind", kind}};
  };
  // Cases run in order, and later rows depend on earlier changes. Prepend gives [sep, open, view].
  // Inserting at position 2 gives [sep, open, ic, view]. Removing sep leaves three items, and a
  // second removal of sep fails. remove_at 1 returns ic and leaves [open, view]. Position 9 is out
  // of range, so remove_at yields null rather than an error. With two items, insert accepts
  // positions 0 to 2, which is why 99 is rejected.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"menu:items", {{"rid", top}}, ok({item(open, "open", "MenuItem"), item(view_menu, "view", "Submenu")})},
      {"menu:get", {{"rid", top}, {"id", "view"}}, ok(item(view_menu, "view", "Submenu"))},
      {"menu:get", {{"rid", top}, {"id", "none"}}, ok(nullptr)},
      {"menu:prepend", {{"rid", top}, {"items", {sep}}}, ok(nullptr)},
      {"menu:insert", {{"rid", top}, {"items", {icon}}, {"position", 2}}, ok(nullptr)},
      {"menu:append", {{"rid", view_menu}, {"items", {sep}}}, ok(nullptr)},
      {"menu:items",
       {{"rid", top}},
       ok({item(sep, "sep", "Predefined"), item(open, "open", "MenuItem"), item(icon, "ic", "Icon"),
           item(view_menu, "view", "Submenu")})},
      {"menu:remove", {{"rid", top}, {"item", sep}}, ok(nullptr)},
      {"menu:remove",
       {{"rid", top}, {"item", sep}},
       err("menu:remove: the menu does not hold item " + std::to_string(sep))},
      {"menu:remove_at", {{"rid", top}, {"position", 1}}, ok(item(icon, "ic", "Icon"))},
      {"menu:remove_at", {{"rid", top}, {"position", 9}}, ok(nullptr)},
      {"menu:items", {{"rid", view_menu}}, ok({item(wrap, "wrap", "Check"), item(sep, "sep", "Predefined")})},
      {"menu:text", {{"rid", open}}, ok("_Open")},
      {"menu:set_text", {{"rid", open}, {"text", "Open…"}}, ok(nullptr)},
      {"menu:text", {{"rid", open}}, ok("Open…")},
      {"menu:text", {{"rid", sep}}, ok("")},
      {"menu:is_enabled", {{"rid", open}}, ok(true)},
      {"menu:set_enabled", {{"rid", open}, {"enabled", false}}, ok(nullptr)},
      {"menu:is_enabled", {{"rid", open}}, ok(false)},
      {"menu:is_checked", {{"rid", wrap}}, ok(true)},
      {"menu:set_checked", {{"rid", wrap}, {"checked", false}}, ok(nullptr)},
      {"menu:is_checked", {{"rid", wrap}}, ok(false)},
      {"menu:is_checked",
       {{"rid", open}},
       err("menu:is_checked: item " + std::to_string(open) + " is not a check item")},
      {"menu:set_accelerator", {{"rid", open}, {"accelerator", "Ctrl+Shift+P"}}, ok(nullptr)},
      {"menu:set_accelerator", {{"rid", open}, {"accelerator", nullptr}}, ok(nullptr)},
      {"menu:set_accelerator",
       {{"rid", open}, {"accelerator", "Ctrl+"}},
       err("menu:set_accelerator: \"Ctrl+\" is not an accelerator")},
      {"menu:set_icon", {{"rid", icon}, {"icon", icon_image}}, ok(nullptr)},
      {"menu:set_icon", {{"rid", icon}, {"icon", nullptr}}, ok(nullptr)},
      {"menu:set_icon",
       {{"rid", open}, {"icon", icon_image}},
       err("menu:set_icon: item " + std::to_string(open) + " is not an icon item")},
      {"menu:set_icon",
       {{"rid", icon}, {"icon", top}},
       err("menu:set_icon: resource " + std::to_string(top) + " is a menu, not an image")},
      {"image:size", {{"rid", top}}, err("image:size: resource " + std::to_string(top) + " is a menu, not an image")},
      {"menu:text",
       {{"rid", icon_image}},
       err("menu:text: resource " + std::to_string(icon_image) + " is an image, not a menu item")},
      {"menu:text", {{"rid", top}}, err("menu:text: resource " + std::to_string(top) + " is a menu, not a menu item")},
      {"menu:items",
       {{"rid", open}},
       err("menu:items: resource " + std::to_string(open) + " is a menu item that holds no items")},
      {"menu:append", {{"rid", view_menu}, {"items", {view_menu}}}, err("menu:append: a menu cannot hold itself")},
      {"menu:append",
       {{"rid", top}, {"items", {top}}},
       err("menu:append: resource " + std::to_string(top) + " is a menu, not a menu item")},
      {"menu:append",
       {{"rid", top}},
       err("invalid args `items` for command `menu:append`: command menu:append missing required key items")},
      {"menu:insert",
       {{"rid", top}, {"items", {open}}, {"position", 99}},
       err("invalid args `position` for command `menu:insert`: expected a position from 0 to 2")},
      {"menu:new",
       {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}},
       err("menu:new: the item Services is not available on this desktop")},
      {"menu:new",
       {{"kind", "Predefined"}, {"options", {{"item", "Launch"}}}},
       err("menu:new: unknown predefined item \"Launch\"")},
      {"menu:new",
       {{"kind", "Bar"}},
       err("menu:new: unknown kind \"Bar\"; the kinds are Menu, Submenu, MenuItem, Check, Icon and Predefined")},
      {"menu:new",
       {{"kind", "MenuItem"}, {"options", {{"text", std::string(5000, 'x')}}}},
       err("invalid args `text` for command `menu:new`: expected a text of at most 4096 bytes")},
      {"menu:new",
       {{"kind", "MenuItem"}, {"options", {{"accelerator", std::string(5000, 'x')}}}},
       err("invalid args `accelerator` for command `menu:new`: expected a text of at most 4096 bytes")},
      {"menu:set_accelerator",
       {{"rid", open}, {"accelerator", std::string(5000, 'x')}},
       err("invalid args `accelerator` for command `menu:set_accelerator`: expected a text of at most 4096 bytes")},
      {"menu:new",
       {{"kind", "MenuItem"}, {"options", {{"enabled", "yes"}}}},
       err("invalid args `enabled` for command `menu:new`: expected a boolean")},
      {"menu:new",
       {{"kind", "MenuItem"}, {"options", 3}},
       err("invalid args `options` for command `menu:new`: expected an object")},
      {"menu:new", json::object(),
       err("invalid args `kind` for command `menu:new`: command menu:new missing required key kind")},
      {"menu:set_as_help_menu", {{"rid", top}}, err("menu:set_as_help_menu: not available on this desktop")},
      {"menu:set_as_window_list_menu",
       {{"rid", top}},
       err("menu:set_as_window_list_menu: not available on this desktop")},
      {"menu:popup", {{"rid", top}}, ok(nullptr)},
  };
  // Each reply is compared as text. On a mismatch, the command and its arguments are printed.
  for (const auto& [cmd, args, expected] : cases) EXPECT_EQ(call(cmd, args), expected) << cmd << " " << args.dump();
}

// Installs a menu as the window's bar, activates items through GTK, and checks the events the page
// receives. It also covers live updates, the default menu, and cleanup on reload and on window
// destruction.
TEST_F(Menus, AWindowMenuSendsTheChosenItemToThePage) {
  // Only events named menu-event are recorded, as one growing JSON text.
  record_events("menu-event");
  const std::uint32_t save = rid("MenuItem", {{"id", "save"}, {"text", "Save"}});
  const std::uint32_t wrap = rid("Check", {{"id", "wrap"}, {"text", "Wrap"}});
  const std::uint32_t file = rid("Submenu", {{"id", "file"}, {"text", "File"}, {"items", {save, wrap}}});
  const std::uint32_t top = rid("Menu", {{"items", {file}}});
  // No bar is shown until a menu is set as the window menu.
  EXPECT_EQ(menu_bar(), nullptr);
  EXPECT_EQ(call("menu:set_as_window_menu", {{"rid", top}}), ok(nullptr));
  ASSERT_NE(menu_bar(), nullptr);
  // Activates the widgets directly, with no pointer input, so the signal path is the same as a
  // real click.
  gtk_menu_item_activate(GTK_MENU_ITEM(find_item(menu_bar(), "save")));
  gtk_menu_item_activate(GTK_MENU_ITEM(find_item(menu_bar(), "wrap")));
  // A single recorded event, [["menu-event",{"id":"save"}]], is 30 characters. Waiting past 40
  // therefore means the second event has arrived too.
  ASSERT_TRUE(pump_until([&] { return got_events().size() > 40; }));
  EXPECT_EQ(got_events(), R"([["menu-event",{"id":"save"}],["menu-event",{"id":"wrap"}]])");
  // wrap was made without "checked", so activating it once turned it on.
  EXPECT_EQ(call("menu:is_checked", {{"rid", wrap}}), ok(true));
  // A change shows in the bar.
  EXPECT_EQ(call("menu:set_text", {{"rid", save}, {"text", "Save As"}}), ok(nullptr));
  // Looks the item up again so the check sees the bar's current widget after the change.
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(find_item(menu_bar(), "save"))), "Save As");
  EXPECT_EQ(call("menu:set_enabled", {{"rid", save}, {"enabled", false}}), ok(nullptr));
  EXPECT_FALSE(gtk_widget_get_sensitive(find_item(menu_bar(), "save")));
  // An icon item shows its image in front of its text.
  const json image = call_json("image:new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  const std::uint32_t with_icon = rid("Icon", {{"id", "ic"}, {"text", "Icon"}, {"icon", image["ok"]}});
  EXPECT_EQ(call("menu:append", {{"rid", file}, {"items", {with_icon}}}), ok(nullptr));
  // An icon item's child is a box holding the image first and the label second.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(find_item(menu_bar(), "ic")));
  ASSERT_TRUE(GTK_IS_BOX(box));
  GList* parts = gtk_container_get_children(GTK_CONTAINER(box));
  ASSERT_EQ(g_list_length(parts), 2u);
  EXPECT_TRUE(GTK_IS_IMAGE(parts->data));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(parts->next->data)), "Icon");
  g_list_free(parts);

  // The default menu is a bar of its own, in place of the first.
  const json def = call_json("menu:create_default")["ok"];
  // Setting the default menu replaces the first bar's contents, so the earlier save item can no
  // longer be found.
  EXPECT_EQ(call("menu:set_as_app_menu", {{"rid", def["rid"]}}), ok(nullptr));
  EXPECT_EQ(find_item(menu_bar(), "save"), nullptr);
  const json items = call_json("menu:items", {{"rid", def["rid"]}})["ok"];
  // The default menu has three top-level entries, and the second reads Edit.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(call("menu:text", {{"rid", items[1]["rid"]}}), ok("Edit"));

  // A reload takes the bar and every menu resource away.
  webkit_web_view_reload(view());
  // The bar and the resources are checked only after the new page has loaded.
  ASSERT_TRUE(wait_loaded(view()));
  EXPECT_EQ(menu_bar(), nullptr);
  // After the reload, the shell's resource table has no entry under "main".
  EXPECT_EQ(shell_->resources().count("main"), 0u);
  // A closed resource id gives the same error as one that never existed.
  EXPECT_EQ(call("menu:text", {{"rid", save}}), err("menu:text: there is no resource with id " + std::to_string(save) +
                                                    ": it was never made or has been closed"));
  // A new page may install a menu again, and the window may still go away.
  const std::uint32_t again = rid("Menu", {{"items", {rid("MenuItem", {{"text", "X"}})}}});
  EXPECT_EQ(call("menu:set_as_window_menu", {{"rid", again}}), ok(nullptr));
  EXPECT_NE(menu_bar(), nullptr);
  // Destroying the window while a menu is installed must not crash. Pending events are pumped so
  // the shell's cleanup runs before the resource table is checked.
  gtk_widget_destroy(GTK_WIDGET(window()));
  pump_pending();
  EXPECT_EQ(shell_->resources().count("main"), 0u);
}

}  // namespace
}  // namespace zelka::testing
