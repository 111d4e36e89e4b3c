#include "util/random.h"

#include <unistd.h>

#include <random>

namespace zelka {

namespace {

std::mt19937_64 seeded_engine() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

}  // namespace

std::uint64_t random_u64() {
  // A forked child inherits the parent's generator state and would draw the
  // parent's values again (the same temporary file names, say); a new process
  // id therefore gets a fresh seed.
  thread_local pid_t owner = ::getpid();
  thread_local std::mt19937_64 engine = seeded_engine();
  const pid_t pid = ::getpid();
  if (pid != owner) {
    owner = pid;
    engine = seeded_engine();
  }
  return engine();
}

}  // namespace zelka
