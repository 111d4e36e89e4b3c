// The stand-in started the way the application starts the model server: no
// arguments, so it must take the fixed port, and ended with signal 9.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "standin_process.h"
#include "support/port_owner.h"
#include "support/temp_dir.h"

namespace zelka::testing {
namespace {

constexpr int kFixedPort = 9379;

TEST(StandinSidecarDefaultPort, StartsWithoutArgumentsOnTheFixedPortAndDiesBySignal9) {
  // Within one test run the resource lock keeps the port ours; something
  // outside the run (a developer's server) may still hold it.
  if (const auto why = held_outside(kFixedPort); !why.empty()) GTEST_SKIP() << why;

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
