// The tray family: tray icons made by the page, kept as its resources and
// shown through the desktop's status-notifier mechanism (an item on the
// session bus that the desktop's tray host picks up). An item chosen in a tray
// icon's menu sends "menu-event" to the page, as the window's menu does.
//
// What the mechanism cannot carry is refused with a text that says so: the
// item has no tooltip, and the desktop shows its menu on every click, so a
// click cannot be told to do anything else. Without a tray host on the desktop
// every call still succeeds, nothing is shown, and the item appears as soon as
// a host does.

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include <optional>
#include <utility>

#include "ipc/builtin_args.h"
#include "shell/families/args.h"
#include "shell/families/families.h"
#include "shell/families/tray_icon_files.h"
#include "shell/image.h"
#include "shell/resources.h"

namespace zelka::shell {

namespace {

using nlohmann::json;

// The most tray icons one page may hold at once: each is an item in the
// desktop's panel.
constexpr std::size_t kMaxTrayIcons = 32;

std::uint64_t next_generated_id = 1;
std::uint64_t next_item = 1;

// The library's item, without its fallback: an item that no tray host takes
// would become an icon in the older X11 system tray, and making that icon
// reads past the end of the icon theme's search path once the item has an
// icon folder. The shell's items wait for a host instead.
GType tray_item_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "ZelkaTrayItem", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* item_class = static_cast<AppIndicatorClass*>(klass);
        item_class->fallback = nullptr;
        item_class->unfallback = nullptr;
      },
      sizeof(AppIndicator), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

AppIndicator* new_tray_item(const std::string& name) {
  return static_cast<AppIndicator*>(
      g_object_new(tray_item_type(), "id", name.c_str(), "category", "ApplicationStatus", "icon-name", "", nullptr));
}

struct TrayIcon {
  std::string id;
  AppIndicator* item = nullptr;
  // The menu the page gave, and the GtkMenu the item shows of it (an empty
  // one when the page gave none: an item without a menu is never shown).
  std::shared_ptr<MenuNode> menu;
  GtkWidget* menu_widget = nullptr;
  std::unique_ptr<TrayIconFiles> files;

  TrayIcon() = default;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  ~TrayIcon() {
    if (item != nullptr) {
      // Passive first: the desktop hides the item before it leaves the bus.
      app_indicator_set_status(item, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(item);
    }
    drop_menu_widget(menu_widget);
  }

  // Shows `widget` (owned from now on) in place of the current menu.
  void show_menu(GtkWidget* widget) {
    g_object_ref_sink(widget);
    app_indicator_set_menu(item, GTK_MENU(widget));
    drop_menu_widget(std::exchange(menu_widget, widget));
  }

  static void drop_menu_widget(GtkWidget* widget) {
    if (widget == nullptr) return;
    // A menu lives in a pop-up window of its own, which only destroy ends.
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  }
};

void fail(WindowCall& call, const std::string& text) { call.answer.fail(fmt::format("{}: {}", call.name, text)); }

json tray_json(std::uint32_t rid, const TrayIcon& tray) { return json{{"rid", rid}, {"id", tray.id}}; }

// An optional text for the desktop: none when absent or null. The bus carries
// no NUL character, and a panel no book.
Result<std::optional<std::string>> desktop_text(const json& args, std::string_view key, std::string_view command) {
  auto text = optional_text_arg(args, key, command);
  if (!text || !text->has_value()) return text;
  if ((*text)->size() > kMaxTextArg) return make_error(too_long_text(key, command));
  if ((*text)->find('\0') != std::string::npos) {
    return make_error(wrong_arg_text(key, command, "a text without NUL characters"));
  }
  return text;
}

// --- the properties, each read from `key` of `args` ---------------------------

Result<void> apply_icon(WindowCall& call, TrayIcon& tray, const json& args, std::string_view key) {
  if (arg_member(args, key) == nullptr) {
    if (tray.files) tray.files->clear();
    app_indicator_set_icon_full(tray.item, "", nullptr);
    return {};
  }
  ZELKA_TRY(auto id, resource_id_arg(args, key, call.name));
  auto image = call.shell.resources().get<Image>(call.page, id, ResourceKind::Image);
  if (!image) return make_error(fmt::format("{}: {}", call.name, image.error()));
  if (!tray.files) {
    auto files = TrayIconFiles::create();
    if (!files) return make_error(fmt::format("{}: {}", call.name, files.error()));
    tray.files = std::move(*files);
    app_indicator_set_icon_theme_path(tray.item, tray.files->folder().c_str());
  }
  auto name = tray.files->write(**image);
  if (!name) return make_error(fmt::format("{}: {}", call.name, name.error()));
  app_indicator_set_icon_full(tray.item, name->c_str(), nullptr);
  return {};
}

void show_menu_of(WindowCall& call, TrayIcon& tray) {
  tray.show_menu(tray.menu ? build_popup_menu(*tray.menu, call.shell.shared_from_this(), call.page) : gtk_menu_new());
}

Result<void> apply_menu(WindowCall& call, TrayIcon& tray, const json& args, std::string_view key) {
  std::shared_ptr<MenuNode> menu;
  if (arg_member(args, key) != nullptr) {
    ZELKA_TRY(auto given, page_menu(call, args, key));
    menu = std::move(given);
  }
  tray.menu = std::move(menu);
  show_menu_of(call, tray);
  return {};
}

Result<void> apply_tooltip(WindowCall& call, TrayIcon&, const json& args, std::string_view key) {
  ZELKA_TRY(auto text, desktop_text(args, key, call.name));
  if (text.has_value()) return make_error(fmt::format("{}: tray icons on this desktop show no tooltip", call.name));
  return {};
}

Result<void> apply_title(WindowCall& call, TrayIcon& tray, const json& args, std::string_view key) {
  ZELKA_TRY(auto text, desktop_text(args, key, call.name));
  app_indicator_set_title(tray.item, text.has_value() ? text->c_str() : nullptr);
  return {};
}

// The icon files go to a folder that the shell makes for each icon, readable
// by this user alone; a page does not choose where the shell writes files.
Result<void> apply_temp_dir_path(WindowCall& call, TrayIcon&, const json& args, std::string_view key) {
  ZELKA_TRY(auto path, optional_text_arg(args, key, call.name));
  if (path.has_value()) {
    return make_error(
        fmt::format("{}: the shell keeps tray icon files in a private folder of its own; a page may not "
                    "choose where they are written",
                    call.name));
  }
  return {};
}

// Only false, what this desktop does anyway, can be had.
Result<void> apply_icon_as_template(WindowCall& call, TrayIcon&, const json& args, std::string_view key) {
  ZELKA_TRY(auto as_template, bool_arg(args, key, call.name));
  if (as_template) return make_error(fmt::format("{}: template icons are not available on this desktop", call.name));
  return {};
}

// Only true, what this desktop does anyway, can be had.
Result<void> apply_menu_on_click(WindowCall& call, TrayIcon&, const json& args, std::string_view key) {
  ZELKA_TRY(auto shows, bool_arg(args, key, call.name));
  if (!shows) {
    return make_error(fmt::format("{}: this desktop shows a tray icon's menu on every click", call.name));
  }
  return {};
}

using Apply = Result<void> (*)(WindowCall&, TrayIcon&, const json&, std::string_view);

// The options of "tray:new", in the order they are applied.
const std::pair<const char*, Apply> kOptions[] = {
    {"icon", apply_icon},
    {"menu", apply_menu},
    {"tooltip", apply_tooltip},
    {"title", apply_title},
    {"tempDirPath", apply_temp_dir_path},
    {"iconAsTemplate", apply_icon_as_template},
    {"menuOnLeftClick", apply_menu_on_click},
};

// --- the commands -----------------------------------------------------------

// The page's tray icon with the given id, with its resource id.
std::optional<std::pair<std::uint32_t, std::shared_ptr<TrayIcon>>> by_id(WindowCall& call, const std::string& id) {
  auto& table = call.shell.resources();
  for (std::uint32_t rid : table.ids_of(call.page, ResourceKind::Tray)) {
    auto tray = table.get<TrayIcon>(call.page, rid, ResourceKind::Tray);
    if (tray && (*tray)->id == id) return std::make_pair(rid, *tray);
  }
  return std::nullopt;
}

void tray_new(WindowCall& call) {
  const json* options = arg_member(call.args, "options");
  if (options != nullptr && !options->is_object()) {
    return call.answer.fail(wrong_arg_text("options", call.name, "an object"));
  }
  const json& given = options != nullptr ? *options : json::object();
  auto id = desktop_text(given, "id", call.name);
  if (!id) return call.answer.fail(id.error());
  auto& table = call.shell.resources();
  if (table.ids_of(call.page, ResourceKind::Tray).size() >= kMaxTrayIcons) {
    return fail(call, fmt::format("the page holds {} tray icons, the most it may: remove some first", kMaxTrayIcons));
  }
  if (id->has_value() && by_id(call, **id)) {
    return fail(call, fmt::format("the page already has a tray icon with id \"{}\"", **id));
  }
  auto tray = std::make_shared<TrayIcon>();
  tray->id = id->value_or(fmt::format("tray-{}", next_generated_id++));
  // The item's name on the bus is the shell's own, never the page's text.
  const std::string item_name = fmt::format("{}-tray-{}", call.shell.embedded().config.product_name, next_item++);
  tray->item = new_tray_item(item_name);
  if (arg_member(given, "menu") == nullptr) show_menu_of(call, *tray);
  for (const auto& [key, apply] : kOptions) {
    if (arg_member(given, key) == nullptr) continue;
    auto applied = apply(call, *tray, given, key);
    if (!applied) return call.answer.fail(applied.error());
  }
  app_indicator_set_status(tray->item, APP_INDICATOR_STATUS_ACTIVE);
  auto rid = table.add(call.page, ResourceKind::Tray, tray);
  if (!rid) return fail(call, rid.error());
  call.answer.ok_json(tray_json(*rid, *tray).dump());
}

void tray_get_by_id(WindowCall& call) {
  auto id = ipc::builtin_text_arg(call.args, "id", call.name);
  if (!id) return call.answer.fail(id.error());
  auto found = by_id(call, *id);
  if (!found) return call.answer.ok_null();
  call.answer.ok_json(tray_json(found->first, *found->second).dump());
}

void tray_remove_by_id(WindowCall& call) {
  auto id = ipc::builtin_text_arg(call.args, "id", call.name);
  if (!id) return call.answer.fail(id.error());
  auto found = by_id(call, *id);
  if (!found) return fail(call, fmt::format("the page has no tray icon with id \"{}\"", *id));
  found->second.reset();
  auto closed = call.shell.resources().close(call.page, found->first);
  if (!closed) return fail(call, closed.error());
  call.answer.ok_null();
}

// A setter: the tray icon "rid" takes the property from the argument `key`.
BuiltinHandler setter(Apply apply, const char* key) {
  return [apply, key](WindowCall& call) {
    auto rid = resource_id_arg(call.args, "rid", call.name);
    if (!rid) return call.answer.fail(rid.error());
    auto tray = call.shell.resources().get<TrayIcon>(call.page, *rid, ResourceKind::Tray);
    if (!tray) return fail(call, tray.error());
    auto applied = apply(call, **tray, call.args, key);
    if (!applied) return call.answer.fail(applied.error());
    call.answer.ok_null();
  };
}

Result<void> apply_visible(WindowCall& call, TrayIcon& tray, const json& args, std::string_view key) {
  ZELKA_TRY(auto visible, bool_arg(args, key, call.name));
  app_indicator_set_status(tray.item, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

}  // namespace

std::vector<std::shared_ptr<MenuNode>> tray_menus(Shell& shell, const std::string& page) {
  std::vector<std::shared_ptr<MenuNode>> out;
  auto& table = shell.resources();
  for (std::uint32_t rid : table.ids_of(page, ResourceKind::Tray)) {
    auto tray = table.get<TrayIcon>(page, rid, ResourceKind::Tray);
    if (tray && (*tray)->menu) out.push_back((*tray)->menu);
  }
  return out;
}

void refresh_tray_menus(Shell& shell, const std::string& page) {
  auto& table = shell.resources();
  for (std::uint32_t rid : table.ids_of(page, ResourceKind::Tray)) {
    auto tray = table.get<TrayIcon>(page, rid, ResourceKind::Tray);
    if (tray && (*tray)->menu) (*tray)->show_menu(build_popup_menu(*(*tray)->menu, shell.shared_from_this(), page));
  }
}

BuiltinFamily tray_family() {
  return BuiltinFamily{"tray",
                       {{"tray:new", tray_new},
                        {"tray:get_by_id", tray_get_by_id},
                        {"tray:remove_by_id", tray_remove_by_id},
                        {"tray:set_icon", setter(apply_icon, "icon")},
                        {"tray:set_menu", setter(apply_menu, "menu")},
                        {"tray:set_tooltip", setter(apply_tooltip, "tooltip")},
                        {"tray:set_title", setter(apply_title, "title")},
                        {"tray:set_visible", setter(apply_visible, "visible")},
                        {"tray:set_temp_dir_path", setter(apply_temp_dir_path, "path")},
                        {"tray:set_icon_as_template", setter(apply_icon_as_template, "asTemplate")},
                        {"tray:set_menu_on_left_click", setter(apply_menu_on_click, "onLeft")},
                        {"tray:set_menu_on_right_click", setter(apply_menu_on_click, "onRight")}}};
}

}  // namespace zelka::shell
