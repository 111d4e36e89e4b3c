// The stand-in started the way the application starts the model server: no
// arguments, so it must take the fixed port, and ended with signal 9.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "standin_process.h"
#include "support/temp_dir.h"

namespace zelka::testing {
namespace {

constexpr int kFixedPort = 9379;

bool port_is_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int reuse = 1;
  // The same option the server sets, so a port in TIME_WAIT is not "busy".
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

TEST(StandinSidecarDefaultPort, StartsWithoutArgumentsOnTheFixedPortAndDiesBySignal9) {
  // Within one test run the resource lock keeps the port ours; something
  // outside the run (a developer's server) may still hold it.
  if (!port_is_free(kFixedPort)) GTEST_SKIP() << "port 9379 is in use outside this test run";

  TempDir dir;
  const auto executable = copy_standin_into(dir.path());
  ChildProcess child = ChildProcess::spawn(executable, {}, clean_environment(), dir / "output.log");
  ASSERT_EQ(wait_until_listening(child, kFixedPort, dir / "output.log"), ListenOutcome::listening)
      << read_file(dir / "output.log");

  child.send_signal(SIGKILL);
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(health_answers(kFixedPort));
}

}  // namespace
}  // namespace zelka::testing
