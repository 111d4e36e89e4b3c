#pragma once
// The application's life events as the run-event handler sees them.

namespace zelka {

enum class RunEvent {
  Ready,  // the window exists and the setup step has run
  Exit,   // the event loop has ended; the process ends after the handler returns
};

}  // namespace zelka
