/*
 * Maps a page's "path" argument to a real file inside the application's data directory and refuses
 * anything else with one shared message. Both the directory and the path are resolved with
 * realpath, so links and ".." are followed before the prefix test.
 */
#include "shell/families/app_data_path.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "shell/families/args.h"
#include "util/paths.h"

namespace zelka::shell {

Result<std::string> path_in_app_data(const WindowCall& call, std::string_view refusal_reason) {
  const nlohmann::json* path = arg_member(call.args, "path");
  if (path == nullptr) return make_error(missing_arg_text("path", call.name));
  if (!path->is_string()) return make_error(wrong_arg_text("path", call.name, "a string"));
  const std::string text = path->get<std::string>();
  Error refused =
      make_error(fmt::format("{}: {} is not in the application's data directory: {}", call.name, text, refusal_reason));
  auto base = user_data_dir();
  // Only absolute paths without an embedded NUL get as far as realpath.
  if (!base || text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return refused;
  // Both sides with their links resolved, so neither ".." nor a link leads out.
  char real_dir[PATH_MAX];
  char real_path[PATH_MAX];
  const std::string dir = (*base / call.shell.embedded().config.identifier).string();
  if (::realpath(dir.c_str(), real_dir) == nullptr) return refused;
  if (::realpath(text.c_str(), real_path) == nullptr) {
    const int error = errno;
    // Only a path inside the directory learns whether it exists.
    const std::string lexical = std::filesystem::path(text).lexically_normal().string();
    // For a path that does not exist, its lexical form decides. "<dir>/x/../y" normalises to a
    // path inside and reports the read error. "<dir>/../z" is refused like any outside path.
    if (lexical.rfind(dir + "/", 0) != 0) return refused;
    return make_error(fmt::format("{}: {} cannot be read: {}", call.name, text, std::strerror(error)));
  }
  if (std::string(real_path).rfind(std::string(real_dir) + "/", 0) != 0) return refused;
  return std::string(real_path);
}

}  // namespace zelka::shell
