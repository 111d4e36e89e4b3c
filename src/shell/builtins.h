#pragma once
// The shell's own families of built-in commands: application information,
// events, windows and web views. The URL opener and the process commands are
// plugins (see shell.h) that start-up registers.

#include <string>
#include <string_view>
#include <vector>

#include "shell/bundle/builtin_rules.h"
#include "shell/shell.h"

namespace zelka::shell {

// Every built-in the shell answers by itself, by family.
std::vector<Plugin> core_families();

// Shared with the dev bridge, which has no window.
using bundle::unsupported_text;
using bundle::valid_event_name;

}  // namespace zelka::shell
