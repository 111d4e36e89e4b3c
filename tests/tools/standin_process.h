#pragma once
// Runs the built stand-in server as a real child process on a free loopback
// port, for tests that talk to it over HTTP.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Client;
}

namespace zelka::testing {

// A child process that is killed and reaped when the owner goes away, so a
// failing test never leaves a server behind.
class ChildProcess {
 public:
  // Starts `executable` with `args` and exactly the environment `env`
  // ("NAME=value" entries); standard output and error go to `output`.
  static ChildProcess spawn(const std::filesystem::path& executable, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, const std::filesystem::path& output);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void send_signal(int signal) const;
  // The wait status once the child has ended, without blocking.
  std::optional<int> try_wait();
  // Blocks until the child ends; the wait status.
  int wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The test's own environment without the stand-in's delay variable, so that
// a developer's setting cannot change what a test sees; `extra` is added.
std::vector<std::string> clean_environment(const std::vector<std::string>& extra = {});

// A port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// The stand-in copied into `dir` (so that the model file beside it is under
// the test's control) and started there.
class RunningStandin {
 public:
  // Picks a free port, starts the copy with --port and `args`, and waits
  // until /health answers. Fails the calling test (returns null) when the
  // server never comes up.
  static std::unique_ptr<RunningStandin> start(const std::filesystem::path& dir,
                                               const std::vector<std::string>& args = {},
                                               const std::vector<std::string>& extra_env = {});

  int port() const { return port_; }
  ChildProcess& process() { return process_; }
  const std::filesystem::path& executable() const { return executable_; }
  // Everything the server wrote to its standard output and error so far.
  std::string output() const;
  std::unique_ptr<httplib::Client> client() const;

  RunningStandin(int port, ChildProcess process, std::filesystem::path executable, std::filesystem::path output)
      : port_(port), process_(std::move(process)), executable_(std::move(executable)), output_(std::move(output)) {}

 private:
  int port_;
  ChildProcess process_;
  std::filesystem::path executable_;
  std::filesystem::path output_;
};

// Copies the built stand-in into `dir`; the copy's path.
std::filesystem::path copy_standin_into(const std::filesystem::path& dir);

enum class ListenOutcome { listening, exited, never };

inline std::ostream& operator<<(std::ostream& out, ListenOutcome outcome) {
  switch (outcome) {
    case ListenOutcome::listening: return out << "listening";
    case ListenOutcome::exited: return out << "exited";
    case ListenOutcome::never: return out << "never came up";
  }
  return out;
}

// Waits until `child` reports listening on `port` in `output` and answers
// /health there, or has ended, or a generous limit has passed.
ListenOutcome wait_until_listening(ChildProcess& child, int port, const std::filesystem::path& output);

// Whether something answers GET /health on 127.0.0.1:`port` right now.
bool health_answers(int port);

}  // namespace zelka::testing
