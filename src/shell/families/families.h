#pragma once
// The families of built-ins over the page's resources, paths and images,
// and single built-ins of other families, each in a file of its own.

#include "shell/shell.h"

namespace zelka::shell {

BuiltinFamily resources_family();
BuiltinFamily path_family();
BuiltinFamily image_family();
BuiltinFamily menu_family();
// The page of `window` is gone: its menu bar goes with it.
void remove_window_menu(AppWindow& window);

// "opener:reveal_item_in_dir"; `open_folder` opens the file's folder where no
// file manager shows the file itself.
BuiltinHandler reveal_item_in_dir_handler(UrlLauncher open_folder);

void webview_toggle_devtools(WindowCall& call);

}  // namespace zelka::shell
