// The menus family: menus and their items made by the page, kept as its
// resources, shown as the window's menu bar or as a pop-up menu. A chosen
// item sends the event "menu-event" with {"id": <item id>} to the page of the
// window it was chosen in.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "assets/glib_ptr.h"
#include "ipc/builtin_args.h"
#include "shell/families/args.h"
#include "shell/families/families.h"
#include "shell/image.h"
#include "shell/resources.h"
#include "shell/window.h"

namespace zelka::shell {

// A menu or one of its items, as the page made it.
struct MenuNode {
  // Menu is the top-level kind and is kept as a Menu resource. Every other kind, Submenu included,
  // is kept as a MenuItem resource. Separator is drawn by build_item but is not among the kinds
  // make_node accepts.
  enum class Kind { Menu, Submenu, Normal, Check, Icon, Predefined, Separator };

  Kind kind = Kind::Normal;
  // The resource id. It stays zero until answer_new or add_made stores the id the resource table
  // gave.
  std::uint32_t rid = 0;
  // The page's own name for the item, sent back in "menu-event". make_node generates "item-N" when
  // the page gives none.
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  // Shared with the image resource it was taken from; build_item shrinks it to 16 by 16 pixels.
  std::shared_ptr<Image> icon;
  // A name from kPredefined, set only for Predefined items; run_predefined acts on it.
  std::string predefined;
  // Shared pointers, since one item may sit in several menus, or several times in one. Each such
  // place becomes its own widget when shown.
  std::vector<std::shared_ptr<MenuNode>> children;

  MenuNode() = default;
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;
  // A chain of submenus may be as long as the page made it; letting each
  // node's children go in its own destructor would recurse once per level.
  // The nodes this one held last are let go here, one after the other.
  ~MenuNode() {
    std::vector<std::shared_ptr<MenuNode>> gone = std::move(children);
    // A chain of 10,000 nested submenus thus takes 10,000 turns of this loop rather than 10,000
    // nested destructor calls.
    while (!gone.empty()) {
      std::shared_ptr<MenuNode> node = std::move(gone.back());
      gone.pop_back();
      // Menus are used on the main thread only, so the count is exact.
      if (node.use_count() == 1) {
        // Only a node that this loop held the last reference to hands on its children. A node
        // still held elsewhere keeps them.
        for (auto& child : node->children) gone.push_back(std::move(child));
        node->children.clear();
      }
    }
  }

  // Only containers hold items: make_node reads "items" for them alone, and container_arg refuses
  // the rest.
  bool container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};

namespace {

using nlohmann::json;
using ItemKind = MenuNode::Kind;
using Node = MenuNode;

// The key under which the WindowMenu is attached to the GtkWindow as object data.
constexpr const char* kWindowMenuKey = "zelka-window-menu";

// A menu that is shown is made of one widget per place an item appears, so a
// submenu that appears in many places counts once for each of them: a few
// submenus that each hold the one before twice expand into millions of
// widgets. The menus that are shown are kept within these bounds.
constexpr std::size_t kMaxShownItems = 2000;
// Depth counts submenu levels, with the top menu at 0. A submenu at level 17 is refused even if it
// is empty.
constexpr std::size_t kMaxShownDepth = 16;

// Whether `menu` stays within the bounds when it is shown. The walk stops as
// soon as it passes one, so it costs at most kMaxShownItems steps.
Result<void> showable(const Node& menu, std::string_view command) {
  // An explicit stack of (node, depth) pairs, so a deep menu costs no recursion.
  std::vector<std::pair<const Node*, std::size_t>> todo = {{&menu, 0}};
  std::size_t items = 0;
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (depth > kMaxShownDepth) {
      return make_error(fmt::format("{}: the menu nests submenus more than {} deep, the most a shown menu may", command,
                                    kMaxShownDepth));
    }
    for (const auto& child : node->children) {
      // Every child counts once for each place its parent appears. A submenu of 3 items placed
      // twice in the top menu counts 2 + 3 + 3 = 8.
      if (++items > kMaxShownItems) {
        return make_error(
            fmt::format("{}: the menu would show more than {} items, the most a shown menu may (a "
                        "submenu counts in every place it appears)",
                        command, kMaxShownItems));
      }
      // Children come only from items_arg, which takes MenuItem resources, so only a Submenu leads
      // further down.
      if (child->kind == ItemKind::Submenu) todo.emplace_back(child.get(), depth + 1);
    }
  }
  return {};
}

// The kind names the page sees in item_json. All but Separator match the names make_node accepts,
// with Normal shown as "MenuItem".
const char* kind_text(ItemKind kind) {
  switch (kind) {
    case ItemKind::Menu: return "Menu";
    case ItemKind::Submenu: return "Submenu";
    case ItemKind::Normal: return "MenuItem";
    case ItemKind::Check: return "Check";
    case ItemKind::Icon: return "Icon";
    case ItemKind::Predefined: return "Predefined";
    case ItemKind::Separator: return "Separator";
  }
  return "MenuItem";
}

// The predefined items this desktop has, with their default texts.
const std::pair<const char*, const char*> kPredefined[] = {
    {"Separator", ""},
    {"Copy", "Copy"},
    {"Cut", "Cut"},
    {"Paste", "Paste"},
    {"SelectAll", "Select All"},
    {"Undo", "Undo"},
    {"Redo", "Redo"},
    {"Minimize", "Minimize"},
    {"Maximize", "Maximize"},
    {"Fullscreen", "Fullscreen"},
    {"CloseWindow", "Close Window"},
    {"Quit", "Quit"},
};
// Those of another desktop system, which this one has no place for.
const char* const kOtherDesktop[] = {"Services", "Hide", "HideOthers", "ShowAll", "BringAllToFront"};

// One counter for all pages, so generated ids are not reused within a run.
std::uint32_t next_generated_id = 1;

json item_json(const Node& node) { return json{{"rid", node.rid}, {"id", node.id}, {"kind", kind_text(node.kind)}}; }

void fail(WindowCall& call, const std::string& text) { call.answer.fail(fmt::format("{}: {}", call.name, text)); }

// The node `rid` of the page: a menu, or an item (a submenu is an item).
Result<std::shared_ptr<Node>> node_arg(WindowCall& call, std::string_view key = "rid") {
  // A Menu is looked for first. When the id is neither kind, the error given is the one from the
  // MenuItem lookup.
  ZELKA_TRY(auto id, resource_id_arg(call.args, key, call.name));
  auto& table = call.shell.resources();
  if (auto menu = table.get<Node>(call.page, id, ResourceKind::Menu)) return *menu;
  auto item = table.get<Node>(call.page, id, ResourceKind::MenuItem);
  if (!item) return make_error(fmt::format("{}: {}", call.name, item.error()));
  return *item;
}

// --- the GTK side -----------------------------------------------------------

struct Activation {
  // Weak pointers, so a menu widget keeps neither the node nor the shell alive. When either is
  // gone, an activation does nothing.
  std::weak_ptr<Node> node;
  std::weak_ptr<Shell> shell;
  std::string page;
};

// Carries out a predefined item in the window of `page`. Editing commands go to its web view and
// the rest to the GtkWindow; a window already gone is skipped.
void run_predefined(Shell& shell, const std::string& page, const std::string& what) {
  AppWindow* window = shell.window(page);
  if (window == nullptr || window->gtk_window() == nullptr) return;
  GtkWindow* gtk = window->gtk_window();
  const std::pair<const char*, const char*> editing[] = {
      {"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO}};
  for (const auto& [name, command] : editing) {
    if (what == name) return webkit_web_view_execute_editing_command(window->web_view(), command);
  }
  if (what == "Minimize") return gtk_window_iconify(gtk);
  if (what == "Maximize") {
    // Maximize toggles: a maximized window is restored.
    return gtk_window_is_maximized(gtk) != FALSE ? gtk_window_unmaximize(gtk) : gtk_window_maximize(gtk);
  }
  if (what == "Fullscreen") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
    // An unrealized window, which has no GdkWindow, counts as not fullscreen, so the item
    // fullscreens it.
    const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return full ? gtk_window_unfullscreen(gtk) : gtk_window_fullscreen(gtk);
  }
  // Closing the last window ends the application: both are a close.
  if (what == "CloseWindow" || what == "Quit") gtk_window_close(gtk);
}

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  auto node = activation->node.lock();
  auto shell = activation->shell.lock();
  if (!node || !shell) return;
  // GTK has already toggled the check item, so the node takes its state from the widget before the
  // page hears of it.
  if (node->kind == ItemKind::Check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
  // Predefined items act in the shell and send no event to the page.
  if (node->kind == ItemKind::Predefined) return run_predefined(*shell, activation->page, node->predefined);
  shell->send_event_to(activation->page, "menu-event", json{{"id", node->id}}.dump());
}

// GTK's accelerator form of "Ctrl+Shift+Q"-like texts; empty when it has none.
std::string gtk_accelerator(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  // The test is <=, so a last part is handled even when it is empty. "Ctrl+" gives "<Control>"
  // with no key, and an empty text gives an empty result.
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    start = end + 1;
    std::string lower = part;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" || lower == "commandorcontrol") {
      out += "<Control>";
    } else if (lower == "shift") {
      out += "<Shift>";
    } else if (lower == "alt" || lower == "option") {
      out += "<Alt>";
    } else if (lower == "super" || lower == "meta") {
      out += "<Super>";
    } else {
      // Any other part, such as "F5" or "q", is passed on as typed for gtk_accelerator_parse to
      // judge.
      out += part;
    }
  }
  return out;
}

GtkWidget* build_item(const std::shared_ptr<Node>& node, const std::shared_ptr<Shell>& shell, const std::string& page) {
  // A Separator node and the predefined "Separator" both become a plain separator line with no
  // handler.
  if (node->kind == ItemKind::Separator || (node->kind == ItemKind::Predefined && node->predefined == "Separator")) {
    return gtk_separator_menu_item_new();
  }
  GtkWidget* item = nullptr;
  if (node->kind == ItemKind::Check) {
    // The mnemonic constructors treat an underscore in the text as the access key marker.
    item = gtk_check_menu_item_new_with_mnemonic(node->text.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked ? TRUE : FALSE);
  } else {
    item = gtk_menu_item_new_with_mnemonic(node->text.c_str());
  }
  gtk_widget_set_sensitive(item, node->enabled ? TRUE : FALSE);
  // The label made by the mnemonic constructor. It moves into the box below but stays the same
  // widget, so the accelerator step can still use it.
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (node->icon && label != nullptr) {
    // The icon at menu size, in front of the text.
    const Image& icon = *node->icon;
    // The image is taken as width times height pixels of four RGBA bytes each, with rows packed
    // without padding.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    glib::ObjectPtr<GdkPixbuf> full(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
    // The pixbuf keeps its own reference to the bytes, so this one can be dropped.
    g_bytes_unref(bytes);
    // Scaled to 16 by 16 whatever its shape, so a wide icon is squeezed.
    glib::ObjectPtr<GdkPixbuf> small(gdk_pixbuf_scale_simple(full.get(), 16, 16, GDK_INTERP_BILINEAR));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // The extra reference keeps the label alive while it is out of any container. It is dropped
    // once the box holds it.
    g_object_ref(label);
    gtk_container_remove(GTK_CONTAINER(item), label);
    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(small.get()), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    g_object_unref(label);
    gtk_container_add(GTK_CONTAINER(item), box);
  }
  if (!node->accelerator.empty() && label != nullptr && GTK_IS_ACCEL_LABEL(label)) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk_accelerator(node->accelerator).c_str(), &key, &mods);
    // This sets the shortcut shown beside the text; nothing here binds the key to the item.
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
  // A submenu item only opens its submenu, so it gets no activate handler.
  if (node->kind != ItemKind::Submenu) {
    // Each widget owns one Activation. Its destroy notify frees it when the handler is
    // disconnected, as happens when the widget is destroyed.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate), new Activation{node, shell, page},
        [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, static_cast<GConnectFlags>(0));
  }
  gtk_widget_set_name(item, node->id.c_str());
  return item;
}

// The widgets of a menu that showable() let through, made level by level.
GtkWidget* build_shell(const Node& menu, bool bar, const std::shared_ptr<Shell>& shell, const std::string& page) {
  // Either a menu bar for the window or a plain GtkMenu for a pop-up.
  GtkWidget* out = bar ? gtk_menu_bar_new() : gtk_menu_new();
  std::vector<std::pair<GtkWidget*, const Node*>> todo = {{out, &menu}};
  std::vector<GtkWidget*> submenus;
  while (!todo.empty()) {
    auto [widget, node] = todo.back();
    todo.pop_back();
    for (const auto& child : node->children) {
      GtkWidget* item = build_item(child, shell, page);
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
      // A submenu's own items are added when its pair is taken from the stack, so nesting costs no
      // recursion.
      if (child->kind != ItemKind::Submenu) continue;
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      submenus.push_back(sub);
      todo.emplace_back(sub, child.get());
    }
  }
  // Each menu on its own: show_all on the top one would walk down the levels.
  for (GtkWidget* sub : submenus) gtk_widget_show_all(sub);
  gtk_widget_show_all(out);
  return out;
}

// The window's menu: a menu bar above the web view, made afresh from the
// menu whenever the menu changes.
struct WindowMenu {
  // The menu last shown here, kept so refresh and shown_menus_fit can find it.
  std::shared_ptr<Node> menu;
  // The current bar widget, destroyed and rebuilt on each change; it is null when no bar is shown.
  GtkWidget* bar = nullptr;
};

// Null until show_window_menu has run for this window.
WindowMenu* window_menu(GtkWindow* window) {
  return static_cast<WindowMenu*>(g_object_get_data(G_OBJECT(window), kWindowMenuKey));
}

void show_window_menu(AppWindow& window, const std::shared_ptr<Node>& menu, const std::shared_ptr<Shell>& shell) {
  GtkWindow* gtk = window.gtk_window();
  GtkWidget* view = GTK_WIDGET(window.web_view());
  if (gtk == nullptr || view == nullptr) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(gtk));
  GtkWidget* box = child;
  // The first time, the web view is the window's only child, so it moves into a vertical box. It
  // is packed at the end, so a bar packed at the start sits above it. The extra reference keeps
  // the view alive between its removal and re-packing.
  if (child == view) {
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(gtk), view);
    gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
    g_object_unref(view);
    gtk_container_add(GTK_CONTAINER(gtk), box);
    gtk_widget_show(box);
  }
  WindowMenu* installed = window_menu(gtk);
  if (installed == nullptr) {
    installed = new WindowMenu;
    // The window owns the WindowMenu, and its destroy notify frees it together with the window.
    g_object_set_data_full(G_OBJECT(gtk), kWindowMenuKey, installed,
                           [](gpointer p) { delete static_cast<WindowMenu*>(p); });
  }
  // The old bar is always destroyed, and the whole bar is built anew from the node tree.
  if (installed->bar != nullptr) gtk_widget_destroy(installed->bar);
  installed->menu = menu;
  installed->bar = nullptr;
  // A null menu leaves no bar, but the box made above stays.
  if (!menu) return;
  // The window's label names the page that its menu events and predefined actions go to.
  installed->bar = build_shell(*menu, true, shell, window.label());
  gtk_box_pack_start(GTK_BOX(box), installed->bar, FALSE, FALSE, 0);
}

// Whether the menus that are shown now (window menu bars, the page's tray
// icons) stay within the bounds.
Result<void> shown_menus_fit(WindowCall& call) {
  // All shown menus are checked, not just the changed one, because the changed item may sit in any
  // of them. That means the page's tray menus and every window's bar.
  std::vector<std::shared_ptr<Node>> shown = tray_menus(call.shell, call.page);
  for (AppWindow* w : call.shell.windows()) {
    if (w->gtk_window() == nullptr) continue;
    if (WindowMenu* installed = window_menu(w->gtk_window()); installed != nullptr && installed->menu) {
      shown.push_back(installed->menu);
    }
  }
  for (const auto& menu : shown) {
    if (auto fits = showable(*menu, call.name); !fits) return fits;
  }
  return {};
}

// After a change to any menu: the menu bars show it.
void refresh(WindowCall& call) {
  // Every window's bar is rebuilt, whether or not it holds the changed node.
  for (AppWindow* w : call.shell.windows()) {
    if (w->gtk_window() == nullptr) continue;
    if (WindowMenu* installed = window_menu(w->gtk_window()); installed != nullptr && installed->menu) {
      show_window_menu(*w, installed->menu, call.shell.shared_from_this());
    }
  }
  refresh_tray_menus(call.shell, call.page);
}

// --- the commands -----------------------------------------------------------

Result<std::string> limited_text(const json& args, std::string_view key, std::string_view command) {
  auto text = ipc::builtin_text_arg(args, key, command);
  // The length is checked after reading, so a 4097-byte text is refused with the too-long error.
  if (text && text->size() > kMaxTextArg) return make_error(too_long_text(key, command));
  return text;
}

// The menu item ids of `args`; `into` is the existing menu they are to join
// (null for a menu being made).
Result<std::vector<std::shared_ptr<Node>>> items_arg(WindowCall& call, const json& args, const Node* into) {
  const json* v = arg_member(args, "items");
  std::vector<std::shared_ptr<Node>> out;
  // No "items" member means an empty list here; menu_add demands the member before calling.
  if (v == nullptr) return out;
  if (!v->is_array()) return make_error(wrong_arg_text("items", call.name, "an array of menu item ids"));
  for (const json& rid : *v) {
    // Each element is wrapped as {"rid": element} so that it passes the same id check as a single
    // argument.
    auto item = resource_id_arg(json{{"rid", rid}}, "rid", call.name);
    if (!item) return make_error(wrong_arg_text("items", call.name, "an array of menu item ids"));
    // Only MenuItem resources may be items, so a top-level Menu can never sit inside another.
    auto node = call.shell.resources().get<Node>(call.page, *item, ResourceKind::MenuItem);
    if (!node) return make_error(fmt::format("{}: {}", call.name, node.error()));
    out.push_back(*node);
    // A submenu inside itself would make a menu without end. A menu being
    // made is in no other yet, so only an existing one is looked for; each
    // node is looked at once, however many places it appears in.
    if (into == nullptr) continue;
    std::vector<const Node*> todo = {node->get()};
    std::unordered_set<const Node*> seen = {node->get()};
    while (!todo.empty()) {
      const Node* n = todo.back();
      todo.pop_back();
      // Suppose submenu A holds B. Appending A to B walks from A, reaches B, which is `into`, and
      // is refused. Appending B to itself is caught on the first step.
      if (n == into) return make_error(fmt::format("{}: a menu cannot hold itself", call.name));
      for (const auto& c : n->children) {
        // The seen set visits each node once, so a submenu shared by many places costs one visit.
        if (seen.insert(c.get()).second) todo.push_back(c.get());
      }
    }
  }
  return out;
}

Result<std::shared_ptr<Node>> make_node(WindowCall& call, const std::string& kind, const json& options) {
  auto node = std::make_shared<Node>();
  const std::pair<const char*, ItemKind> kinds[] = {
      {"Menu", ItemKind::Menu},   {"Submenu", ItemKind::Submenu}, {"MenuItem", ItemKind::Normal},
      {"Check", ItemKind::Check}, {"Icon", ItemKind::Icon},       {"Predefined", ItemKind::Predefined}};
  // The kind is matched exactly, case included.
  auto found = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return kind == k.first; });
  if (found == std::end(kinds)) {
    return make_error(
        fmt::format("{}: unknown kind \"{}\"; the kinds are Menu, Submenu, MenuItem, Check, Icon and "
                    "Predefined",
                    call.name, kind));
  }
  node->kind = found->second;
  ZELKA_TRY(auto id, optional_text_arg(options, "id", call.name));
  // The counter moves only when a generated id is used. Two menus made in turn without ids get
  // "item-1" and "item-2" if no id was generated before.
  node->id = id.value_or(fmt::format("item-{}", next_generated_id++));
  if (node->id.size() > kMaxTextArg) return make_error(too_long_text("id", call.name));
  if (node->kind == ItemKind::Predefined) {
    ZELKA_TRY(auto item, ipc::builtin_text_arg(options, "item", call.name));
    // Names known from another desktop get their own refusal instead of "unknown predefined item".
    for (const char* other : kOtherDesktop) {
      if (item == other)
        return make_error(fmt::format("{}: the item {} is not available on this desktop", call.name, item));
    }
    auto p =
        std::find_if(std::begin(kPredefined), std::end(kPredefined), [&](const auto& k) { return item == k.first; });
    if (p == std::end(kPredefined))
      return make_error(fmt::format("{}: unknown predefined item \"{}\"", call.name, item));
    node->predefined = item;
    // The table's default text; a "text" option below replaces it.
    node->text = p->second;
  }
  if (arg_member(options, "text") != nullptr) {
    ZELKA_TRY(auto text, limited_text(options, "text", call.name));
    node->text = text;
  }
  ZELKA_TRY(auto enabled, optional_bool_arg(options, "enabled", call.name));
  // Every kind gets enabled and checked, but build_item uses checked only for Check items.
  node->enabled = enabled.value_or(true);
  ZELKA_TRY(auto checked, optional_bool_arg(options, "checked", call.name));
  node->checked = checked.value_or(false);
  ZELKA_TRY(auto accelerator, optional_text_arg(options, "accelerator", call.name));
  node->accelerator = accelerator.value_or("");
  if (node->accelerator.size() > kMaxTextArg) return make_error(too_long_text("accelerator", call.name));
  // An icon is taken for any kind here, and build_item draws it on whatever item has one.
  if (arg_member(options, "icon") != nullptr) {
    ZELKA_TRY(auto icon, resource_id_arg(options, "icon", call.name));
    auto image = call.shell.resources().get<Image>(call.page, icon, ResourceKind::Image);
    if (!image) return make_error(fmt::format("{}: {}", call.name, image.error()));
    node->icon = *image;
  }
  if (node->container()) {
    // A node being made cannot be inside its own items yet, so no cycle search is needed.
    ZELKA_TRY(auto items, items_arg(call, options, nullptr));
    node->children = std::move(items);
  }
  return node;
}

void answer_new(WindowCall& call, Result<std::shared_ptr<Node>> node) {
  if (!node) return call.answer.fail(node.error());
  // Only a Menu becomes a Menu resource. A Submenu is stored as a MenuItem, which is why node_arg
  // tries both kinds.
  const ResourceKind kind = (*node)->kind == ItemKind::Menu ? ResourceKind::Menu : ResourceKind::MenuItem;
  auto rid = call.shell.resources().add(call.page, kind, *node);
  if (!rid) return fail(call, rid.error());
  (*node)->rid = *rid;
  call.answer.ok_json(json{{"rid", *rid}, {"id", (*node)->id}}.dump());
}

void menu_new(WindowCall& call) {
  auto kind = ipc::builtin_text_arg(call.args, "kind", call.name);
  if (!kind) return call.answer.fail(kind.error());
  // Absent or null options give an empty object, so every default of make_node applies.
  const json* options = arg_member(call.args, "options");
  if (options != nullptr && !options->is_object()) {
    return call.answer.fail(wrong_arg_text("options", call.name, "an object"));
  }
  answer_new(call, make_node(call, *kind, options != nullptr ? *options : json::object()));
}

// Adds one resource per item, as the page could have made them itself.
Result<std::shared_ptr<Node>> add_made(WindowCall& call, const std::string& kind, json options) {
  // The options come from menu_create_default, not from the page; any failure is passed up
  // unchanged.
  ZELKA_TRY(auto node, make_node(call, kind, options));
  ZELKA_TRY(node->rid,
            call.shell.resources().add(
                call.page, node->kind == ItemKind::Menu ? ResourceKind::Menu : ResourceKind::MenuItem, node));
  return node;
}

void menu_create_default(WindowCall& call) {
  // Three submenus of predefined items. The 12 items, 3 submenus and the top menu make 16
  // resources in the page's table, each made as menu:new would make it.
  const std::pair<const char*, std::vector<const char*>> submenus[] = {
      {"File", {"CloseWindow", "Quit"}},
      {"Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}},
      {"Window", {"Minimize", "Maximize", "Fullscreen"}},
  };
  json top = json::array();
  for (const auto& [title, items] : submenus) {
    json ids = json::array();
    for (const char* item : items) {
      // "Separator" here is the predefined item of that name, which build_item draws as a
      // separator line.
      auto node = add_made(call, "Predefined", json{{"item", item}});
      if (!node) return call.answer.fail(node.error());
      ids.push_back((*node)->rid);
    }
    auto sub = add_made(call, "Submenu", json{{"text", title}, {"items", ids}});
    if (!sub) return call.answer.fail(sub.error());
    top.push_back((*sub)->rid);
  }
  auto menu = add_made(call, "Menu", json{{"items", top}});
  if (!menu) return call.answer.fail(menu.error());
  call.answer.ok_json(json{{"rid", (*menu)->rid}, {"id", (*menu)->id}}.dump());
}

Result<std::shared_ptr<Node>> container_arg(WindowCall& call) {
  auto node = node_arg(call);
  // A Menu or Submenu passes; any other item is refused by its rid.
  if (node && !(*node)->container()) {
    return make_error(fmt::format("{}: resource {} is a menu item that holds no items", call.name, (*node)->rid));
  }
  return node;
}

void menu_add(WindowCall& call, bool front, bool at) {
  auto menu = container_arg(call);
  if (!menu) return call.answer.fail(menu.error());
  // Append inserts at the end and prepend at 0. Insert takes "position" from 0 to the current
  // count, where the count itself also means the end.
  std::size_t position = front ? 0 : (*menu)->children.size();
  if (at) {
    const json* p = arg_member(call.args, "position");
    if (p == nullptr) return call.answer.fail(missing_arg_text("position", call.name));
    if (!p->is_number_unsigned() || p->get<std::uint64_t>() > (*menu)->children.size()) {
      return call.answer.fail(
          wrong_arg_text("position", call.name, fmt::format("a position from 0 to {}", (*menu)->children.size())));
    }
    position = static_cast<std::size_t>(p->get<std::uint64_t>());
  }
  // Unlike menu:new, these commands require "items". Passing the menu to items_arg turns on the
  // cycle check.
  if (arg_member(call.args, "items") == nullptr) return call.answer.fail(missing_arg_text("items", call.name));
  auto items = items_arg(call, call.args, menu->get());
  if (!items) return call.answer.fail(items.error());
  auto& children = (*menu)->children;
  // A copy of the shared pointers, so the old list can be put back unchanged.
  const std::vector<std::shared_ptr<Node>> before = children;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(position), items->begin(), items->end());
  // A menu that is shown must stay within the bounds: if the new items would
  // take one of them past, the menu stays as it was.
  if (auto fits = shown_menus_fit(call); !fits) {
    children = before;
    return call.answer.fail(fits.error());
  }
  refresh(call);
  call.answer.ok_null();
}

void menu_remove(WindowCall& call) {
  auto menu = container_arg(call);
  if (!menu) return call.answer.fail(menu.error());
  auto item = node_arg(call, "item");
  if (!item) return call.answer.fail(item.error());
  auto& children = (*menu)->children;
  // Only the first place the item holds in this menu is removed; a second copy stays.
  auto it = std::find(children.begin(), children.end(), *item);
  if (it == children.end()) return fail(call, fmt::format("the menu does not hold item {}", (*item)->rid));
  children.erase(it);
  refresh(call);
  call.answer.ok_null();
}

void menu_remove_at(WindowCall& call) {
  auto menu = container_arg(call);
  if (!menu) return call.answer.fail(menu.error());
  auto& children = (*menu)->children;
  const json* p = arg_member(call.args, "position");
  if (p == nullptr) return call.answer.fail(missing_arg_text("position", call.name));
  if (!p->is_number_unsigned() || p->get<std::uint64_t>() >= children.size()) {
    return call.answer.ok_null();  // nothing there to remove
  }
  auto it = children.begin() + static_cast<std::ptrdiff_t>(p->get<std::uint64_t>());
  // The item's description is taken before the erase, which may drop the last reference to it.
  json removed = item_json(**it);
  children.erase(it);
  refresh(call);
  call.answer.ok_json(removed.dump());
}

void menu_items(WindowCall& call) {
  auto menu = container_arg(call);
  if (!menu) return call.answer.fail(menu.error());
  json out = json::array();
  // Only direct children are listed; a submenu's items need their own call.
  for (const auto& c : (*menu)->children) out.push_back(item_json(*c));
  call.answer.ok_json(out.dump());
}

void menu_get(WindowCall& call) {
  auto menu = container_arg(call);
  if (!menu) return call.answer.fail(menu.error());
  auto id = ipc::builtin_text_arg(call.args, "id", call.name);
  if (!id) return call.answer.fail(id.error());
  // The first direct child with that id wins. Submenus are not searched, and no match answers
  // null.
  for (const auto& c : (*menu)->children) {
    if (c->id == *id) return call.answer.ok_json(item_json(*c).dump());
  }
  call.answer.ok_null();
}

void menu_popup(WindowCall& call) {
  auto menu = container_arg(call);
  if (!menu) return call.answer.fail(menu.error());
  // A pop-up is not among the shown menus that shown_menus_fit checks, so its bounds are checked
  // here.
  if (auto fits = showable(**menu, call.name); !fits) return call.answer.fail(fits.error());
  GtkWidget* popup = build_shell(**menu, false, call.shell.shared_from_this(), call.page);
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(call.window.gtk_window()), nullptr);
  // The menu lives until it is closed.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // Destroying from an idle callback rather than inside the signal lets GTK
                     // finish closing the menu first, including the chosen item's activation.
                     g_idle_add(
                         [](gpointer w) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(w));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  // With no event given, GTK uses the current event to place the menu at the pointer.
  gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
  call.answer.ok_null();
}

// Reads or sets one property of an item.
template <class Body>
void with_item(WindowCall& call, Body body) {
  auto item = node_arg(call);
  if (!item) return call.answer.fail(item.error());
  // Submenus count as items here, so their text, enabled state and accelerator may be read and
  // set.
  if ((*item)->kind == ItemKind::Menu)
    return fail(call, fmt::format("resource {} is a menu, not a menu item", (*item)->rid));
  body(**item);
}

void menu_text(WindowCall& call) {
  with_item(call, [&](Node& n) { call.answer.ok_json(json(n.text).dump()); });
}
void menu_set_text(WindowCall& call) {
  with_item(call, [&](Node& n) {
    auto text = limited_text(call.args, "text", call.name);
    if (!text) return call.answer.fail(text.error());
    n.text = *text;
    refresh(call);
    call.answer.ok_null();
  });
}
void menu_is_enabled(WindowCall& call) {
  with_item(call, [&](Node& n) { call.answer.ok_json(json(n.enabled).dump()); });
}
void menu_set_enabled(WindowCall& call) {
  with_item(call, [&](Node& n) {
    auto enabled = bool_arg(call.args, "enabled", call.name);
    if (!enabled) return call.answer.fail(enabled.error());
    n.enabled = *enabled;
    refresh(call);
    call.answer.ok_null();
  });
}
void menu_is_checked(WindowCall& call) {
  with_item(call, [&](Node& n) {
    // Checked state belongs to Check items only; other kinds are refused rather than answered with
    // false.
    if (n.kind != ItemKind::Check) return fail(call, fmt::format("item {} is not a check item", n.rid));
    call.answer.ok_json(json(n.checked).dump());
  });
}
void menu_set_checked(WindowCall& call) {
  with_item(call, [&](Node& n) {
    if (n.kind != ItemKind::Check) return fail(call, fmt::format("item {} is not a check item", n.rid));
    auto checked = bool_arg(call.args, "checked", call.name);
    if (!checked) return call.answer.fail(checked.error());
    n.checked = *checked;
    refresh(call);
    call.answer.ok_null();
  });
}
void menu_set_accelerator(WindowCall& call) {
  with_item(call, [&](Node& n) {
    auto accelerator = optional_text_arg(call.args, "accelerator", call.name);
    if (!accelerator) return call.answer.fail(accelerator.error());
    if (accelerator->has_value() && (*accelerator)->size() > kMaxTextArg) {
      return call.answer.fail(too_long_text("accelerator", call.name));
    }
    if (accelerator->has_value()) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(gtk_accelerator(**accelerator).c_str(), &key, &mods);
      // The text goes through the same conversion build_item uses. A key of 0 means GTK found no
      // key, so "Ctrl+" is refused; an absent or null accelerator clears it.
      if (key == 0) return fail(call, fmt::format("\"{}\" is not an accelerator", **accelerator));
    }
    n.accelerator = accelerator->value_or("");
    refresh(call);
    call.answer.ok_null();
  });
}
void menu_set_icon(WindowCall& call) {
  with_item(call, [&](Node& n) {
    // Only Icon items take an icon here; an absent or null "icon" removes it.
    if (n.kind != ItemKind::Icon) return fail(call, fmt::format("item {} is not an icon item", n.rid));
    if (arg_member(call.args, "icon") == nullptr) {
      n.icon.reset();
    } else {
      auto icon = resource_id_arg(call.args, "icon", call.name);
      if (!icon) return call.answer.fail(icon.error());
      auto image = call.shell.resources().get<Image>(call.page, *icon, ResourceKind::Image);
      if (!image) return fail(call, image.error());
      n.icon = *image;
    }
    refresh(call);
    call.answer.ok_null();
  });
}

// On this desktop the application's menu is the menu bar of its window.
void menu_set_as_window_menu(WindowCall& call) {
  auto menu = page_menu(call, call.args, "rid");
  if (!menu) return call.answer.fail(menu.error());
  // The menu is shown in the calling window, and page_menu has already checked its bounds.
  show_window_menu(call.window, *menu, call.shell.shared_from_this());
  call.answer.ok_null();
}

void not_on_this_desktop(WindowCall& call) { fail(call, "not available on this desktop"); }

}  // namespace

Result<std::shared_ptr<MenuNode>> page_menu(WindowCall& call, const json& args, std::string_view key) {
  ZELKA_TRY(auto id, resource_id_arg(args, key, call.name));
  // Only a top-level Menu resource qualifies; a submenu is refused.
  auto menu = call.shell.resources().get<Node>(call.page, id, ResourceKind::Menu);
  if (!menu) return make_error(fmt::format("{}: {}", call.name, menu.error()));
  // Every caller shows the menu it asks for.
  ZELKA_TRY_VOID(showable(**menu, call.name));
  return *menu;
}

GtkWidget* build_popup_menu(const MenuNode& menu, const std::shared_ptr<Shell>& shell, const std::string& page) {
  return build_shell(menu, false, shell, page);
}

void remove_window_menu(AppWindow& window) {
  if (window.gtk_window() == nullptr) return;
  // The bar is destroyed and the node let go, but the box that holds the web view stays.
  if (WindowMenu* installed = window_menu(window.gtk_window()); installed != nullptr && installed->bar != nullptr) {
    gtk_widget_destroy(installed->bar);
    installed->bar = nullptr;
    installed->menu.reset();
  }
}

BuiltinFamily menu_family() {
  // menu:set_as_app_menu and menu:set_as_window_menu run the same handler. The window-list and
  // help menus are refused outright.
  return BuiltinFamily{"menu",
                       {{"menu:new", menu_new},
                        {"menu:create_default", menu_create_default},
                        {"menu:append", [](WindowCall& c) { menu_add(c, false, false); }},
                        {"menu:prepend", [](WindowCall& c) { menu_add(c, true, false); }},
                        {"menu:insert", [](WindowCall& c) { menu_add(c, false, true); }},
                        {"menu:remove", menu_remove},
                        {"menu:remove_at", menu_remove_at},
                        {"menu:items", menu_items},
                        {"menu:get", menu_get},
                        {"menu:popup", menu_popup},
                        {"menu:text", menu_text},
                        {"menu:set_text", menu_set_text},
                        {"menu:is_enabled", menu_is_enabled},
                        {"menu:set_enabled", menu_set_enabled},
                        {"menu:is_checked", menu_is_checked},
                        {"menu:set_checked", menu_set_checked},
                        {"menu:set_accelerator", menu_set_accelerator},
                        {"menu:set_icon", menu_set_icon},
                        {"menu:set_as_app_menu", menu_set_as_window_menu},
                        {"menu:set_as_window_menu", menu_set_as_window_menu},
                        {"menu:set_as_window_list_menu", not_on_this_desktop},
                        {"menu:set_as_help_menu", not_on_this_desktop}}};
}

}  // namespace zelka::shell
