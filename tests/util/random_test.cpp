#include "util/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace zelka {
namespace {

// A child forked after the parent has used its generator must not draw the
// parent's next values: both would then make the same temporary names.
TEST(Random, ForkedChildDrawsOtherValuesThanItsParent) {
  (void)random_u64();  // the parent's generator exists before the fork

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint64_t, 4> drawn{};
    for (auto& v : drawn) v = random_u64();
    const bool sent = ::write(fds[1], drawn.data(), sizeof drawn) == static_cast<ssize_t>(sizeof drawn);
    _exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint64_t, 4> from_child{};
  ASSERT_EQ(::read(fds[0], from_child.data(), sizeof from_child), static_cast<ssize_t>(sizeof from_child));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::array<std::uint64_t, 4> from_parent{};
  for (auto& v : from_parent) v = random_u64();
  EXPECT_NE(from_child, from_parent);
}

}  // namespace
}  // namespace zelka
