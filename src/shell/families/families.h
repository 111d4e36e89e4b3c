#pragma once
// The families of built-ins over the page's resources, paths and images,
// and single built-ins of other families, each in a file of its own.

#include "shell/shell.h"

namespace zelka::shell {

BuiltinFamily resources_family();
BuiltinFamily path_family();
BuiltinFamily image_family();
BuiltinFamily menu_family();
BuiltinFamily tray_family();

// A menu made by "menu:new", shown elsewhere too (a tray icon's menu).
struct MenuNode;
// The page's menu named by the resource id `key` of `args` (the call's
// arguments, or an options object within them).
Result<std::shared_ptr<MenuNode>> page_menu(WindowCall& call, const nlohmann::json& args, std::string_view key);
// A pop-up GtkMenu of `menu`; an item chosen in it sends "menu-event" to `page`.
GtkWidget* build_popup_menu(const MenuNode& menu, const std::shared_ptr<Shell>& shell, const std::string& page);
// The menus that the tray icons of `page` show.
std::vector<std::shared_ptr<MenuNode>> tray_menus(Shell& shell, const std::string& page);
// The menus of `page` changed: its tray icons show them anew.
void refresh_tray_menus(Shell& shell, const std::string& page);
// The page of `window` is gone: its menu bar goes with it.
void remove_window_menu(AppWindow& window);

// "opener:reveal_item_in_dir"; `open_folder` opens the file's folder where no
// file manager shows the file itself.
BuiltinHandler reveal_item_in_dir_handler(UrlLauncher open_folder);

void webview_toggle_devtools(WindowCall& call);

}  // namespace zelka::shell
