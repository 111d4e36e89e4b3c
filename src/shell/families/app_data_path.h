#pragma once
// The one part of the machine's files that a page may name to a built-in:
// the application's data directory. The window was promised no other way to
// the machine's files than the program's own commands.

#include <string>
#include <string_view>

#include "shell/shell.h"
#include "util/result.h"

namespace zelka::shell {

// The real path (links resolved) named by the call's text argument "path",
// when it exists inside the application's data directory. Any other path is
// refused with a text that ends in `refusal_reason`; a path outside the
// directory is refused alike whether or not it exists.
Result<std::string> path_in_app_data(const WindowCall& call, std::string_view refusal_reason);

}  // namespace zelka::shell
