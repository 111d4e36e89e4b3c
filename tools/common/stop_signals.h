#pragma once
// How the development tools stop: the stop signals are taken by one thread
// with sigwait, so shutting down runs as ordinary code instead of inside a
// signal handler.

#include <signal.h>

#include <initializer_list>

namespace zelka {

// Blocks `signals` in the calling thread, which every thread started after
// inherits (call it before any exists), and ignores SIGPIPE: a peer that hangs
// up mid-stream ends that stream, not the process. Returns the set for the
// thread that waits for them.
inline sigset_t block_stop_signals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return set;
}

}  // namespace zelka
