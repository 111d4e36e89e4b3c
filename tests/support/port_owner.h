#pragma once
// Who listens on a loopback TCP port. The tests that need one of the
// program's fixed ports (the model server's 9379, the service's 9411) take a
// ctest lock against each other, but a program outside the test run, such as
// the application itself, may hold the port too: these helpers let a test tell
// a server of its own from such a stranger and say so, instead of failing on
// the stranger's answers.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelka::testing {

struct PortListener {
  pid_t pid = 0;        // 0: the socket belongs to a process this user cannot look into
  std::string command;  // its name as /proc/<pid>/comm gives it
};

// The processes holding a socket that listens on `port` on 127.0.0.1 or on
// every address (IPv4 or IPv6); empty when nothing listens there.
std::vector<PortListener> port_listeners(int port);

// Whether `pid` is among the holders.
bool listened_by(const std::vector<PortListener>& listeners, pid_t pid);

// "pid 1234 (standin-sidecar)", joined with ", " for several.
std::string describe(const std::vector<PortListener>& listeners);

// Before a test starts its own server on a fixed port: empty when nothing
// listens there, else the reason to skip, naming who holds the port.
std::string held_outside(int port);

// Once a server of the test's own should listen on `port`: empty when `pid`
// does, else the reason to skip (a program outside the run took the port).
std::string held_by_other_than(int port, pid_t pid);

}  // namespace zelka::testing
