#pragma once
// The families of built-ins over the page's resources, paths and images,
// each in a file of its own.

#include "shell/shell.h"

namespace zelka::shell {

BuiltinFamily resources_family();
BuiltinFamily path_family();
BuiltinFamily image_family();

}  // namespace zelka::shell
