#pragma once
// The setup step, run once on the user-interface thread when the application is
// ready and before any command is dispatched.

#include "app_state/app_handle.h"
#include "util/result.h"

namespace zelka {

// Opens the store in the application data directory (the empty path when it
// cannot be resolved), puts it into the state, lets a non-empty stored
// "api_key" replace the start-up key, and starts the auto-start thread of the
// model server. An error here means start-up must stop: the text contains
// "Failed to initialize local storage".
Result<void> setup_app(const AppHandlePtr& app);

}  // namespace zelka
