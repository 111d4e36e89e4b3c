#pragma once
// The shell's own families of built-in commands, which need GTK: application
// information, windows and web views. The URL opener and the process commands
// are families that start-up adds (see shell.h); the event commands belong to
// the router.

#include <vector>

#include "shell/shell.h"

namespace zelka::shell {

// Every built-in the shell answers by itself, by family.
std::vector<BuiltinFamily> core_families();

}  // namespace zelka::shell
