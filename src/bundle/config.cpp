/*
 * Turns the application configuration's JSON text into an AppConfig and parses semantic versions.
 * AppConfig::parse parses the document once, then reads every field through Reader, a view of one
 * JSON object plus its dotted path. All Readers made from one document share a single error
 * string, so reading carries on past a bad key and fills that field with its default, and only the
 * earliest failure is reported at the end. read_window reads one entry of the windows list.
 * Reader::version defers to SemanticVersion::parse, which splits off the build and pre-release
 * parts before checking the three numeric parts.
 */
#include "bundle/config.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace zelka::bundle {

namespace {

using nlohmann::json;

// Reading fails with the first key that is missing or of the wrong kind; the
// text names it by its path from the document's root.
struct Reader {
  // The object this reader looks into; it is held by reference, so the parsed document must
  // outlive the reader.
  const json& node;
  // Dotted location of node from the root, empty at the root; where() appends keys to it, so
  // "package" plus "name" gives "package.name".
  std::string path;
  // Shared by every Reader of one parse; only its first write sticks.
  std::string* error;

  // Null both when the node is not an object (e.g. a window entry that is a number) and when the
  // key is absent; callers treat the two alike.
  const json* member(std::string_view key) const {
    if (!node.is_object()) return nullptr;
    auto it = node.find(key);
    return it == node.end() ? nullptr : &*it;
  }
  std::string where(std::string_view key) const {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }
  // Writes only while nothing has failed yet, so the key reported is the earliest bad one in
  // reading order.
  void fail(std::string_view key, std::string_view expected) const {
    if (error->empty()) *error = fmt::format("{}: expected {}", where(key), expected);
  }

  // Required: a missing key fails as well as a wrong kind, and an empty string is returned so
  // reading can go on.
  std::string text(std::string_view key) const {
    const json* v = member(key);
    if (v == nullptr || !v->is_string()) {
      fail(key, "a string");
      return {};
    }
    return v->get<std::string>();
  }
  // Absent and null both mean no value; only another kind fails.
  std::optional<std::string> optional_text(std::string_view key) const {
    const json* v = member(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      fail(key, "a string or null");
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  // An absent key keeps the fallback without error; a wrong kind records a failure and also
  // returns the fallback.
  bool flag(std::string_view key, bool fallback) const {
    const json* v = member(key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) {
      fail(key, "true or false");
      return fallback;
    }
    return v->get<bool>();
  }
  // Integers and floats are both accepted and read as a double.
  double number(std::string_view key, double fallback) const {
    const json* v = member(key);
    if (v == nullptr) return fallback;
    if (!v->is_number()) {
      fail(key, "a number");
      return fallback;
    }
    return v->get<double>();
  }
  std::optional<double> optional_number(std::string_view key) const {
    const json* v = member(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_number()) {
      fail(key, "a number or null");
      return std::nullopt;
    }
    return v->get<double>();
  }
  // A missing key gives an empty list; a single non-string element fails the whole list and drops
  // what was already collected.
  std::vector<std::string> texts(std::string_view key) const {
    std::vector<std::string> out;
    const json* v = member(key);
    if (v == nullptr) return out;
    if (!v->is_array()) {
      fail(key, "a list of strings");
      return out;
    }
    for (const json& item : *v) {
      if (!item.is_string()) {
        fail(key, "a list of strings");
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // Goes through text(), so a missing key records "expected a string" and the later
  // semantic-version failure is not written; on failure a zeroed version is returned.
  SemanticVersion version(std::string_view key) const {
    auto parsed = SemanticVersion::parse(text(key));
    if (!parsed) {
      fail(key, "a semantic version");
      return {};
    }
    return *parsed;
  }
  // A missing or null section reads as an empty object, so each required key inside it fails with
  // its full path, e.g. "package.name: expected a string". A non-object is reported, and its
  // reader finds no members afterwards.
  Reader child(std::string_view key) const {
    // Static so the returned reader can keep referring to it after this call returns.
    static const json kEmpty = json::object();
    const json* v = member(key);
    if (v == nullptr || v->is_null()) return Reader{kEmpty, where(key), error};
    if (!v->is_object()) fail(key, "an object");
    return Reader{*v, where(key), error};
  }
};

// Refuses empty parts and leading zeros ("01"), then requires from_chars to consume the whole
// part: "1a" fails, and so does a value beyond unsigned's range.
bool parse_number_part(std::string_view part, unsigned& out) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

// Dot-separated identifiers of ASCII letters, digits and '-': empty text, a leading or trailing
// dot, or ".." all fail, so "rc.1" passes while "rc..1" and "rc_1" fail.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return text.front() != '.' && text.back() != '.' && text.find("..") == std::string_view::npos;
}

// Fallbacks are WindowSettings' own initial values, so an absent key keeps them; label is the only
// required key, url defaults to "index.html" and title to empty.
WindowSettings read_window(const Reader& r) {
  WindowSettings w;
  w.label = r.text("label");
  w.url = r.optional_text("url").value_or("index.html");
  w.create = r.flag("create", w.create);
  w.title = r.optional_text("title").value_or("");
  w.width = r.number("width", w.width);
  w.height = r.number("height", w.height);
  w.min_width = r.optional_number("minWidth");
  w.min_height = r.optional_number("minHeight");
  w.max_width = r.optional_number("maxWidth");
  w.max_height = r.optional_number("maxHeight");
  w.center = r.flag("center", w.center);
  w.resizable = r.flag("resizable", w.resizable);
  w.closable = r.flag("closable", w.closable);
  w.minimizable = r.flag("minimizable", w.minimizable);
  w.maximizable = r.flag("maximizable", w.maximizable);
  w.visible = r.flag("visible", w.visible);
  w.focus = r.flag("focus", w.focus);
  w.decorations = r.flag("decorations", w.decorations);
  w.shadow = r.flag("shadow", w.shadow);
  w.fullscreen = r.flag("fullscreen", w.fullscreen);
  w.maximized = r.flag("maximized", w.maximized);
  w.transparent = r.flag("transparent", w.transparent);
  w.always_on_top = r.flag("alwaysOnTop", w.always_on_top);
  w.always_on_bottom = r.flag("alwaysOnBottom", w.always_on_bottom);
  w.visible_on_all_workspaces = r.flag("visibleOnAllWorkspaces", w.visible_on_all_workspaces);
  w.skip_taskbar = r.flag("skipTaskbar", w.skip_taskbar);
  w.theme = r.optional_text("theme");
  return w;
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // Build is split off first, at the first '+', so a '-' inside build metadata ("1.0.0+exp-sha")
  // stays in build instead of starting a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build)) return make_error(fmt::format("invalid build part in version {}", text));
  }
  // The pre-release then starts at the first '-' of what is left: "1.2.3-rc.1+b7" gives build
  // "b7", pre_release "rc.1" and core "1.2.3".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre_release))
      return make_error(fmt::format("invalid pre-release part in version {}", text));
  }
  const auto first = core.find('.');
  const auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos ||
      !parse_number_part(core.substr(0, first), v.major) ||
      !parse_number_part(core.substr(first + 1, second - first - 1), v.minor) ||
      !parse_number_part(core.substr(second + 1), v.patch)) {
    return make_error(fmt::format("invalid version {}", text));
  }
  return v;
}

// An empty pre-release or build leaves out its separator, so "1.2.3" comes back unchanged.
std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

// Linear search; with duplicate labels the first window listed wins, and the result is null when
// none matches.
const WindowSettings* AppConfig::window(std::string_view label) const {
  for (const WindowSettings& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Result<AppConfig> AppConfig::parse(std::string_view json_text) {
  // The non-throwing form: malformed text yields a discarded value instead of an exception.
  const json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return make_error("application configuration: not a JSON object");

  std::string error;
  const Reader root{doc, "", &error};
  AppConfig c;
  c.product_name = root.text("productName");
  c.version = root.version("version");
  c.identifier = root.text("identifier");
  c.desktop_application_id = root.optional_text("desktopApplicationId");
  // windows must be present and be an array, though an empty array passes; each entry's path is
  // "windows[i]", giving errors like "windows[0].label: expected a string".
  if (const json* windows = root.member("windows"); windows != nullptr && windows->is_array()) {
    for (std::size_t i = 0; i < windows->size(); ++i) {
      c.windows.push_back(read_window(Reader{(*windows)[i], fmt::format("windows[{}]", i), &error}));
    }
  } else {
    root.fail("windows", "a list of windows");
  }
  const Reader security = root.child("security");
  c.content_security_policy = security.optional_text("contentSecurityPolicy");
  // Read from the root, not from the security section.
  c.page_global_shell_api = root.flag("pageGlobalShellApi", false);
  c.file_access_protocol = root.flag("fileAccessProtocol", false);
  c.packaging_icons = root.texts("packagingIcons");
  const Reader package = root.child("package");
  c.package.name = package.text("name");
  c.package.version = package.version("version");
  c.package.authors = package.texts("authors");
  c.package.description = package.optional_text("description").value_or("");

  // If any key failed, the partly filled config is dropped.
  if (!error.empty()) return make_error("application configuration: " + error);
  return c;
}

}  // namespace zelka::bundle
