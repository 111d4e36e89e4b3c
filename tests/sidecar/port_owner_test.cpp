// The test suite's check of who holds a port: a listener of the test's own on
// the model server's fixed port, one in a child process, and ports where
// nothing listens.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "port_owner.h"

namespace zelka::testing {
namespace {

// The fixed port is bound only after port_listeners reports no holder, so a program outside the
// test run that already holds it leads to a skip rather than a failed bind.
constexpr int kModelServerPort = 9379;

// A socket on 127.0.0.1:`port` (0: any free port), listening when `listen` is set.
int loopback_socket(int port, bool listen) {
  // Every failure returns -1 after closing the descriptor, so callers only need to check for a
  // value of at least 0. With port 0 the kernel picks a free port, which port_of then reads back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // SO_REUSEADDR lets the bind succeed while earlier connections on the same port are still
  // waiting out TIME_WAIT.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the bound port back with getsockname and converts it from network byte order, which is how
// the tests learn the port the kernel chose for port 0.
int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

// Returns the kernel's command name for this process without its trailing newline, or an empty
// string if the file cannot be read. That name is what the listener's command is compared against.
std::string own_command() {
  char name[32] = {};
  FILE* f = std::fopen("/proc/self/comm", "r");
  if (f != nullptr) {
    if (std::fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
    std::fclose(f);
  }
  std::string s = name;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(PortOwner, AListenerOfTheTestsOwnOnTheFixedPortIsTheTestsProcess) {
  const auto before = port_listeners(kModelServerPort);
  if (!before.empty()) GTEST_SKIP() << "127.0.0.1:9379 is held by " << describe(before) << ", outside this test run";
  const int fd = loopback_socket(kModelServerPort, true);
  ASSERT_GE(fd, 0) << "127.0.0.1:9379 could not be bound";
  // The snapshot is taken while the socket listens. The descriptor is closed before any assertion,
  // so a failing ASSERT never leaves the fixed port bound for later tests.
  const auto held = port_listeners(kModelServerPort);
  ::close(fd);
  ASSERT_EQ(held.size(), 1u) << describe(held);
  EXPECT_EQ(held[0].pid, ::getpid());
  EXPECT_EQ(held[0].command, own_command());
  // describe writes a single listener as "pid N (command)".
  EXPECT_EQ(describe(held), "pid " + std::to_string(::getpid()) + " (" + own_command() + ")");
  EXPECT_TRUE(port_listeners(kModelServerPort).empty()) << "closed, nothing listens";
}

TEST(PortOwner, AListenerInAnotherProcessIsThatProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child reports its chosen port through the pipe, sending 0 when its socket failed so that
  // ASSERT_GT catches it. It then pauses, still listening, until the parent sends SIGKILL.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = loopback_socket(0, true);
    const int port = fd < 0 ? 0 : port_of(fd);
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  int port = 0;
  // The read blocks until the child has written, so the port is already listening when
  // port_listeners is called.
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_GT(port, 0);
  // The listeners are read before the child is killed and reaped. After that the port would have
  // no holder.
  const auto held = port_listeners(port);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(listened_by(held, child)) << describe(held);
  EXPECT_FALSE(listened_by(held, ::getpid())) << describe(held);
}

TEST(PortOwner, PortsWhereNothingListensHaveNoListener) {
  // Bound but not listening, and a listener's connected peer: neither listens.
  const int bound = loopback_socket(0, false);
  ASSERT_GE(bound, 0);
  EXPECT_TRUE(port_listeners(port_of(bound)).empty());
  const int server = loopback_socket(0, true);
  ASSERT_GE(server, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_of(server)));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A connected client's ephemeral port carries no listening socket, even though the connection is
  // open.
  EXPECT_TRUE(port_listeners(port_of(client)).empty()) << "the client's own port";
  EXPECT_TRUE(listened_by(port_listeners(port_of(server)), ::getpid()));
  for (int fd : {bound, server, client}) ::close(fd);
  // An empty list of listeners is described as "nothing".
  EXPECT_EQ(describe({}), "nothing");
}

}  // namespace
}  // namespace zelka::testing
