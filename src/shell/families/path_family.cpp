// The paths family: the user's and the application's standard directories,
// and paths worked on as text. Resolving a directory names it; it creates,
// reads or lists nothing.

#include <fmt/format.h>
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "ipc/builtin_args.h"
#include "shell/families/args.h"
#include "shell/families/families.h"
#include "shell/families/path_text.h"

namespace zelka::shell {

namespace {

using nlohmann::json;

// Uses HOME when it holds an absolute path, else glib's home directory when that is absolute; a
// relative HOME such as "~" falls through to glib, and no directory comes back when neither value
// starts with "/".
std::optional<std::string> home() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') return std::string(h);
  const char* g = g_get_home_dir();
  if (g != nullptr && *g == '/') return std::string(g);
  return std::nullopt;
}

// An XDG base directory: the variable when it holds an absolute path, else
// `fallback` under the home directory. Read at each call, as the program's
// own data directory is.
std::optional<std::string> xdg(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v != nullptr && *v == '/') return path_text::normalize(v);
  auto h = home();
  // A null fallback is used only for the runtime directory, so an unset or relative
  // XDG_RUNTIME_DIR yields no directory instead of one guessed under home; otherwise
  // XDG_CONFIG_HOME unset with home "/home/u" gives "/home/u/.config".
  if (!h || fallback == nullptr) return std::nullopt;
  return path_text::join({*h, fallback});
}

// glib gives null for a special directory the user has not configured; that and a relative value
// both come back empty, which resolve_directory reports as not known on this system.
std::optional<std::string> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (dir == nullptr || *dir != '/') return std::nullopt;
  return path_text::normalize(dir);
}

// An absent base stays absent, so the nested lookup for "appLog" (data, then identifier, then
// "logs") fails as a whole when the data directory is unknown.
std::optional<std::string> under(std::optional<std::string> base, const std::string& name) {
  if (!base) return std::nullopt;
  return path_text::join({*base, name});
}

// A directory name with its lookup; the lookup takes the application's identifier, which only the
// "app..." entries use.
struct Directory {
  const char* name;
  std::optional<std::string> (*find)(const std::string& identifier);
};

// The directories by the names the page asks for; those named "app..." are
// the application's own, the user's directory joined with its identifier.
const Directory kDirectories[] = {
    {"home", [](const std::string&) { return home(); }},
    {"data", [](const std::string&) { return xdg("XDG_DATA_HOME", ".local/share"); }},
    {"localData", [](const std::string&) { return xdg("XDG_DATA_HOME", ".local/share"); }},
    {"config", [](const std::string&) { return xdg("XDG_CONFIG_HOME", ".config"); }},
    {"cache", [](const std::string&) { return xdg("XDG_CACHE_HOME", ".cache"); }},
    {"state", [](const std::string&) { return xdg("XDG_STATE_HOME", ".local/state"); }},
    {"executable", [](const std::string&) { return xdg("XDG_BIN_HOME", ".local/bin"); }},
    {"font", [](const std::string&) { return under(xdg("XDG_DATA_HOME", ".local/share"), "fonts"); }},
    {"runtime", [](const std::string&) { return xdg("XDG_RUNTIME_DIR", nullptr); }},
    {"temp", [](const std::string&) { return std::optional<std::string>(path_text::normalize(g_get_tmp_dir())); }},
    {"desktop", [](const std::string&) { return special(G_USER_DIRECTORY_DESKTOP); }},
    {"document", [](const std::string&) { return special(G_USER_DIRECTORY_DOCUMENTS); }},
    {"download", [](const std::string&) { return special(G_USER_DIRECTORY_DOWNLOAD); }},
    {"picture", [](const std::string&) { return special(G_USER_DIRECTORY_PICTURES); }},
    {"audio", [](const std::string&) { return special(G_USER_DIRECTORY_MUSIC); }},
    {"video", [](const std::string&) { return special(G_USER_DIRECTORY_VIDEOS); }},
    {"public", [](const std::string&) { return special(G_USER_DIRECTORY_PUBLIC_SHARE); }},
    {"template", [](const std::string&) { return special(G_USER_DIRECTORY_TEMPLATES); }},
    {"appData", [](const std::string& id) { return under(xdg("XDG_DATA_HOME", ".local/share"), id); }},
    {"appLocalData", [](const std::string& id) { return under(xdg("XDG_DATA_HOME", ".local/share"), id); }},
    {"appConfig", [](const std::string& id) { return under(xdg("XDG_CONFIG_HOME", ".config"), id); }},
    {"appCache", [](const std::string& id) { return under(xdg("XDG_CACHE_HOME", ".cache"), id); }},
    {"appLog", [](const std::string& id) { return under(under(xdg("XDG_DATA_HOME", ".local/share"), id), "logs"); }},
};

// The table's names in table order, separated by ", ", for the unknown-directory error.
std::string known_directories() {
  std::string out;
  for (const Directory& d : kDirectories) {
    if (!out.empty()) out += ", ";
    out += d.name;
  }
  return out;
}

// Reads the required text argument "path" and answers with its error when it is missing or not
// text; otherwise the body's result is sent as JSON, a string for most commands and a boolean for
// is_absolute.
template <class Body>
void with_path(WindowCall& call, Body body) {
  auto path = ipc::builtin_text_arg(call.args, "path", call.name);
  if (!path) return call.answer.fail(path.error());
  call.answer.ok_json(json(body(*path)).dump());
}

// The table is searched in order and the first entry with the requested name answers; the
// identifier is read from the embedded configuration on every call.
void resolve_directory(WindowCall& call) {
  auto name = ipc::builtin_text_arg(call.args, "directory", call.name);
  if (!name) return call.answer.fail(name.error());
  // A failure here means "path" is present but not text; an absent or null "path" answers with the
  // plain directory.
  auto sub = optional_text_arg(call.args, "path", call.name);
  if (!sub) return call.answer.fail(sub.error());
  for (const Directory& d : kDirectories) {
    if (*name != d.name) continue;
    auto dir = d.find(call.shell.embedded().config.identifier);
    if (!dir)
      return call.answer.fail(fmt::format("{}: the {} directory is not known on this system", call.name, *name));
    // The sub-path goes through join, which normalises: an absolute sub-path stays inside the
    // directory, since "/home/u/.config" and "/etc" join to "/home/u/.config/etc".
    call.answer.ok_json(json(sub->has_value() ? path_text::join({*dir, **sub}) : *dir).dump());
    return;
  }
  call.answer.fail(
      fmt::format("{}: unknown directory \"{}\"; the directories are: {}", call.name, *name, known_directories()));
}

// Segments are resolved right to left against the current directory, so ["a", "/b", "c"] gives
// "/b/c" whatever that directory is.
void resolve(WindowCall& call) {
  auto paths = text_list_arg(call.args, "paths", call.name);
  if (!paths) return call.answer.fail(paths.error());
  std::error_code error;
  // The error-code overload does not throw; when the current directory cannot be read, "/" is used
  // as the base.
  const std::string cwd = std::filesystem::current_path(error).string();
  call.answer.ok_json(json(path_text::resolve(*paths, error ? "/" : cwd)).dump());
}

void join(WindowCall& call) {
  auto paths = text_list_arg(call.args, "paths", call.name);
  if (!paths) return call.answer.fail(paths.error());
  call.answer.ok_json(json(path_text::join(*paths)).dump());
}

// An absent "ext" becomes the empty suffix, which basename treats as nothing to remove.
void basename(WindowCall& call) {
  auto ext = optional_text_arg(call.args, "ext", call.name);
  if (!ext) return call.answer.fail(ext.error());
  with_path(call, [&](const std::string& p) { return path_text::basename(p, ext->value_or("")); });
}

}  // namespace

// normalize, dirname, extname and is_absolute need only the "path" argument and so go through
// with_path; the other commands read their own arguments.
BuiltinFamily path_family() {
  return BuiltinFamily{
      "path",
      {{"path:resolve_directory", resolve_directory},
       {"path:resolve", resolve},
       {"path:normalize",
        [](WindowCall& call) { with_path(call, [](const std::string& p) { return path_text::normalize(p); }); }},
       {"path:join", join},
       {"path:dirname",
        [](WindowCall& call) { with_path(call, [](const std::string& p) { return path_text::dirname(p); }); }},
       {"path:extname",
        [](WindowCall& call) { with_path(call, [](const std::string& p) { return path_text::extname(p); }); }},
       {"path:basename", basename},
       {"path:is_absolute",
        [](WindowCall& call) { with_path(call, [](const std::string& p) { return path_text::is_absolute(p); }); }}}};
}

}  // namespace zelka::shell
