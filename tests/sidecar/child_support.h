#pragma once
// Helpers for tests that start real child processes: the fake model server,
// wrapper scripts that run it, and waiting for processes to end.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelka::testing {

// The fake model server program built next to the tests.
std::filesystem::path fake_sidecar();

// Writes an executable shell script that runs the fake with these arguments.
void write_fake_script(const std::filesystem::path& path, const std::vector<std::string>& args);

// Writes a file with the given permission bits.
void write_with_mode(const std::filesystem::path& path, const std::string& bytes, unsigned mode);

// Waits until something accepts connections on 127.0.0.1:port (at most 30 s).
bool wait_listening(int port);

// Collects one child of this process; the wait status, or nothing when it has
// not ended within 30 s.
std::optional<int> reap(pid_t pid);

// Whether the process exists and has not ended (a zombie counts as ended);
// works for processes that are not our children.
bool running(pid_t pid);

// Waits until running(pid) is false (at most 30 s).
bool wait_ended(pid_t pid);

// Puts a guard named "kill" first on PATH for the whole test binary. It lets
// through only the two runs the exit handler makes ("-9 -- -<pid>" and
// "-9 <pid>", pid above 1) and refuses anything else, so a broken argument
// list fails a test instead of signalling every process on the machine.
// Refusals are counted and fail the run.
class KillGuard : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

// Kills and collects, when the test ends, every child it was told about that
// the test has not collected itself; a failing test leaves nothing behind.
class ChildCleanup {
 public:
  ChildCleanup() = default;
  ~ChildCleanup();
  ChildCleanup(const ChildCleanup&) = delete;
  ChildCleanup& operator=(const ChildCleanup&) = delete;

  void add(pid_t pid) { pids_.push_back(pid); }
  // Collects the child now and forgets it.
  std::optional<int> reap_now(pid_t pid);

 private:
  std::vector<pid_t> pids_;
};

}  // namespace zelka::testing
