#pragma once
// The families of built-ins that the shell answers by itself, each in a file
// of its own in this folder (<name>_family.cpp), and the one registry of them.
// The "event" family is the router's.

#include <functional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace zelka::shell {

// Opens a URL in the desktop's default application and reports the outcome
// (on the main thread).
using UrlLauncher = std::function<void(const std::string& url, std::function<void(Result<void>)> done)>;

BuiltinFamily app_family();
BuiltinFamily window_family();
BuiltinFamily webview_family();
BuiltinFamily resources_family();
BuiltinFamily path_family();
BuiltinFamily image_family();
BuiltinFamily menu_family();
BuiltinFamily tray_family();
// The URL opener: "opener:open_url" within the permission set's URL scope,
// and "opener:reveal_item_in_dir". The default launcher asks GIO for the
// default application.
BuiltinFamily opener_family(UrlLauncher launcher = {});
// The process commands: granted to the window, but no program is in scope.
BuiltinFamily process_family();

// The registry: every family above, the opener with `launcher`.
std::vector<BuiltinFamily> builtin_families(UrlLauncher launcher = {});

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

}  // namespace zelka::shell
