#pragma once
// The shell's own families of built-in commands: application information,
// events, windows and web views. The URL opener and the process commands are
// plugins (see shell.h) that start-up registers.

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace zelka::shell {

// Every built-in the shell answers by itself, by family.
std::vector<Plugin> core_families();

// Event names the page may use: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// The answer for a command that the permission set grants but that this
// application has no use for.
std::string unsupported_text(std::string_view command);

}  // namespace zelka::shell
