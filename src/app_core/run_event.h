#pragma once
// The run-event handler that the shell's event loop calls on the main thread.

#include "app_state/app_handle.h"

namespace zelka {

enum class RunEvent {
  kReady,          // the application is ready (after the window and the setup step)
  kExitRequested,  // the exit was asked for; it may still be prevented
  kExit,           // the event loop is ending
};

// Acts on kExit only: kills the held model server with the system's `kill`
// ("kill -9 -- -<pid>", then "kill -9 <pid>", waiting for each) while holding
// the child's lock, then lets go of the handle without waiting for the
// server. Blocks its caller until both runs have ended.
void handle_run_event(AppHandle& app, RunEvent event);

}  // namespace zelka
