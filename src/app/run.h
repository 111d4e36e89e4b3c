#pragma once
// Builds and runs the application. Never returns.

#include <functional>

#include "types/app_handle.h"
#include "types/run_event.h"

namespace zelka {

// Sees the application's life events on the main thread: Ready once the window
// exists and the setup step has run, Exit after the event loop has ended
// (where it may block briefly to stop what the program started).
using RunEventHandler = std::function<void(const AppHandlePtr& app, RunEvent event)>;

[[noreturn]] void run(RunEventHandler on_run_event = {});

}  // namespace zelka
