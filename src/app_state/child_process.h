#pragma once
// Handle of a child process that the application started. Releasing the
// handle leaves the process running: nothing here waits for or kills it.

#include <sys/types.h>

#include <cstdint>

namespace zelka {

struct ChildProcess {
  pid_t pid = -1;
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid); }
};

}  // namespace zelka
