#pragma once
// Which of the shell's built-in commands a window's pages may call. Built-in
// commands are named "family:command"; the program's own commands are plain
// names and never pass through this check.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zelka::ipc {

enum class PageOrigin { Local, Remote };

struct PermissionEntry {
  std::string command;
  std::string family;
  std::vector<std::string> windows;  // patterns of window labels
  bool local_only = true;
};

// "*" stands for any run of characters (none included); every other
// character stands for itself.
bool glob_match(std::string_view pattern, std::string_view text);

class PermissionSet {
 public:
  static Result<PermissionSet> parse(std::string_view json_text);

  // Success when an entry names `command` for a window matching `window_label`
  // and the page's origin; otherwise the refusal, naming the command.
  Result<void> check(std::string_view command, std::string_view window_label, PageOrigin origin) const;

  // Whether the URL opener may open `url`.
  bool url_allowed(std::string_view url) const;

  const std::vector<PermissionEntry>& entries() const { return entries_; }
  const std::vector<std::string>& url_scope() const { return url_scope_; }
  std::size_t family_size(std::string_view family) const;

 private:
  std::vector<PermissionEntry> entries_;
  std::vector<std::string> url_scope_;
};

// The texts of the refusals, so that callers and tests share them.
std::string not_allowed_text(std::string_view command);

}  // namespace zelka::ipc
