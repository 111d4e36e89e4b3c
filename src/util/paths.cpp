/*
 * Finds the per-user data directory. An absolute XDG_DATA_HOME is used as it is; otherwise the
 * result is the home directory plus .local/share. The home directory comes from HOME or, failing
 * that, the password database.
 */
#include "util/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zelka {

namespace {
std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  // An empty path means no home directory was found; user_data_dir turns it into an error.
  return {};
}
}  // namespace

Result<std::filesystem::path> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    std::filesystem::path p(xdg);
    // A relative XDG_DATA_HOME is ignored, and the home-based path is used instead.
    if (p.is_absolute()) return p;
  }
  std::filesystem::path home = home_dir();
  if (home.empty()) return make_error("unknown path");
  return home / ".local" / "share";
}

Result<std::filesystem::path> default_app_data_dir() {
  auto base = user_data_dir();
  if (!base) return base;
  return *base / kAppIdentifier;
}

}  // namespace zelka
