#pragma once
// Builds and runs the application. Never returns.

namespace zelka {

// The whole start-up: the shell's builder and built-in families, the state,
// the commands and the setup step, the built-in context, the application, and
// its event loop with the run-event handler (which stops the model server at
// exit).
[[noreturn]] void run();

}  // namespace zelka
