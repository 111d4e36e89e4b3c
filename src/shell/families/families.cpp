/*
 * Lists every built-in family the shell answers itself, in a fixed order. Only the opener takes
 * the launcher, which is moved into it.
 */
#include "shell/families/families.h"

namespace zelka::shell {

std::vector<BuiltinFamily> builtin_families(UrlLauncher launcher) {
  std::vector<BuiltinFamily> out;
  out.push_back(app_family());
  out.push_back(window_family());
  out.push_back(webview_family());
  out.push_back(resources_family());
  out.push_back(path_family());
  out.push_back(image_family());
  out.push_back(menu_family());
  out.push_back(tray_family());
  out.push_back(opener_family(std::move(launcher)));
  out.push_back(process_family());
  return out;
}

}  // namespace zelka::shell
