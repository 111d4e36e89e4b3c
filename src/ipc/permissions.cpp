/*
 * Parses a window's permission set into one entry per listed built-in command, plus the URL
 * opener's allow list. Each entry carries its family, the set's window patterns and its local
 * flag. check and url_allowed match command names, window labels and URLs against these with
 * glob_match. Parsing stops at the first fault and returns its error text.
 */
#include "ipc/permissions.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zelka::ipc {

namespace {

using nlohmann::json;

// Items are appended as they are read, so on a false return out may already hold the strings that
// came before the first non-string.
bool string_list(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const json& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Stricter than routing: a family and a command, neither empty.
bool well_formed_builtin_name(std::string_view name) {
  const auto colon = name.find(':');
  // The first colon is the one tested: "a:b" and "a::" pass, while ":b", "a:" and "ab" fail.
  return colon != std::string_view::npos && colon > 0 && colon + 1 < name.size();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice and never
  // exponential, whatever the page sends.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  // Trace of pattern "a*c" against "abc": 'a' matches; the star records star=1 and resume=1; 'c'
  // against 'b' fails, so the star takes 'b' and t=2; 'c' matches; p reaches 3 and the match
  // succeeds.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // resume is where the star's run ends so far; it starts empty.
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, the star swallows one more text character and the rest of the
      // pattern is tried from just after it; only the latest star is retried.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("command {} is not allowed: the window's permission set holds no entry for it", command);
}

Result<PermissionSet> PermissionSet::parse(std::string_view json_text) {
  const json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return make_error("permission set: not a JSON object");

  std::vector<std::string> windows;
  if (!doc.contains("windows") || !string_list(doc["windows"], windows) || windows.empty()) {
    return make_error("permission set: windows: expected a non-empty list of window patterns");
  }
  // "local" defaults to true when absent, so every entry is local-only unless the set says false.
  const json local = doc.value("local", json(true));
  if (!local.is_boolean()) return make_error("permission set: local: expected true or false");

  PermissionSet set;
  // An absent "families" gives null, which is not an array, so the key is in effect required; an
  // empty list is accepted and grants nothing.
  const json families = doc.value("families", json());
  if (!families.is_array()) return make_error("permission set: families: expected a list");
  for (const json& family : families) {
    if (!family.is_object() || !family.contains("family") || !family["family"].is_string()) {
      return make_error("permission set: every family needs a name");
    }
    const std::string name = family["family"].get<std::string>();
    std::vector<std::string> commands;
    if (!family.contains("commands") || !string_list(family["commands"], commands)) {
      return make_error(fmt::format("permission set: family {}: expected a list of commands", name));
    }
    for (std::string& command : commands) {
      if (!well_formed_builtin_name(command)) {
        return make_error(fmt::format("permission set: {} is not a built-in command name", command));
      }
      // The search covers entries from all families, so one command listed under two families is
      // refused. The cost is quadratic in the number of commands.
      for (const PermissionEntry& existing : set.entries_) {
        if (existing.command == command) return make_error(fmt::format("permission set: {} is listed twice", command));
      }
      // Each entry gets its own copy of the set's window patterns and the same local flag.
      set.entries_.push_back(PermissionEntry{std::move(command), name, windows, local.get<bool>()});
    }
  }

  if (doc.contains("scope")) {
    const json& scope = doc["scope"];
    // The scope must name exactly "opener:open_url"; its patterns are appended straight into
    // url_scope_, and no "scope" key leaves that list empty, so no URL is allowed.
    if (!scope.is_object() || scope.value("command", json()) != json("opener:open_url") || !scope.contains("allow") ||
        !string_list(scope["allow"], set.url_scope_)) {
      return make_error("permission set: scope: expected the URL opener's allow list");
    }
  }
  return set;
}

Result<void> PermissionSet::check(std::string_view command, std::string_view window_label, PageOrigin origin) const {
  for (const PermissionEntry& entry : entries_) {
    if (entry.command != command) continue;
    // Command names are unique within a set, so skipping a local-only entry for a remote page
    // always ends in refusal.
    if (entry.local_only && origin != PageOrigin::Local) continue;
    for (const std::string& pattern : entry.windows) {
      if (glob_match(pattern, window_label)) return {};
    }
  }
  return make_error(not_allowed_text(command));
}

bool PermissionSet::url_allowed(std::string_view url) const {
  for (const std::string& pattern : url_scope_) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

std::size_t PermissionSet::family_size(std::string_view family) const {
  std::size_t n = 0;
  for (const PermissionEntry& entry : entries_) {
    if (entry.family == family) ++n;
  }
  return n;
}

}  // namespace zelka::ipc
