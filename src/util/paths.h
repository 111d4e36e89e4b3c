#pragma once
#include <filesystem>

#include "util/result.h"

namespace zelka {

inline constexpr std::string_view kAppIdentifier = "com.tarnwick.zelka-desktop";

// The per-user data directory: $XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share (HOME from the environment, else the password
// database); "unknown path" when neither can be found.
Result<std::filesystem::path> user_data_dir();

// user_data_dir() joined with the application identifier.
Result<std::filesystem::path> default_app_data_dir();

}  // namespace zelka
