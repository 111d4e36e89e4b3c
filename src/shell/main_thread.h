#pragma once
// The one way back onto the user-interface thread. Worker threads never touch
// GTK or WebKit objects; they post a function here instead.

#include <functional>

namespace zelka::shell {

// Queues `fn` to run on the thread that iterates the default main context, in
// the order of posting. Callable from any thread; never runs `fn` before
// returning, even when called on the main thread itself.
void post_to_main(std::function<void()> fn);

}  // namespace zelka::shell
