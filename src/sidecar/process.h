#pragma once
// Child processes of the application: the local model server, started and
// then left alone, and short helper programs that are run to completion.

#include <filesystem>
#include <span>
#include <string>

#include "app_state/child_process.h"
#include "util/result.h"

namespace zelka {

// Starts the program with no arguments, the application's environment and
// working directory, standard input inherited and standard output and error
// on the null device. It stays in the application's process group, and
// nothing waits for it: the answer comes as soon as the process exists (or
// with the system's text when it could not be executed). A program name
// without a slash is looked up through PATH.
Result<ChildProcess> spawn_background(const std::filesystem::path& program);

// Runs the program (looked up through PATH) with the arguments, its output and
// errors discarded, and waits for that one process to end. Returns its wait
// status, or the system's text when it could not be started.
Result<int> run_to_completion(const std::string& program, std::span<const std::string> args);

}  // namespace zelka
