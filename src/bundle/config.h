#pragma once
// The application's built-in configuration, read from the bundle compiled
// into the executable. Nothing is read from a configuration file at run time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zelka::bundle {

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string pre_release;  // empty when there is none
  std::string build;        // empty when there is none

  // "major.minor.patch" with optional "-pre" and "+build"; leading zeros and
  // empty parts are refused.
  static Result<SemanticVersion> parse(std::string_view text);
  std::string text() const;
};

// One window, sizes in logical pixels.
struct WindowSettings {
  std::string label;
  std::string url;
  bool create = true;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool resizable = true;
  bool closable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  std::optional<std::string> theme;  // nothing: follow the desktop
};

struct PackageMetadata {
  std::string name;
  SemanticVersion version;
  std::vector<std::string> authors;
  std::string description;
};

struct AppConfig {
  std::string product_name;
  SemanticVersion version;
  std::string identifier;
  std::optional<std::string> desktop_application_id;
  std::vector<WindowSettings> windows;
  std::optional<std::string> content_security_policy;
  bool page_global_shell_api = false;
  bool file_access_protocol = false;
  std::vector<std::string> packaging_icons;
  PackageMetadata package;

  const WindowSettings* window(std::string_view label) const;

  // Reads the configuration; every error names the offending key.
  static Result<AppConfig> parse(std::string_view json_text);
};

}  // namespace zelka::bundle
