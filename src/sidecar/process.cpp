#include "sidecar/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/os_error.h"

extern char** environ;

namespace zelka {

namespace {

constexpr const char* kNullDevice = "/dev/null";

// The spawn attributes and file actions of one start, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Output and errors to the null device, standard input as ours. Nothing
  // else of ours leaks into the child: a descriptor left open there (a
  // listening socket, the display connection) would outlive our use of it.
  // Signals start unblocked and SIGPIPE at its default, whatever this
  // process chose for itself. No process group is set.
  int prepare() {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, kNullDevice, O_WRONLY, 0); rc != 0) {
      return rc;
    }
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, kNullDevice, O_WRONLY, 0); rc != 0) {
      return rc;
    }
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1); rc != 0) return rc;

    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &pipe_signal); rc != 0) return rc;
    return ::posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }

  // posix_spawnp takes a name with a slash as a path and searches PATH only
  // for a bare name. Its error is the exec failure itself (glibc reports it).
  int spawn(pid_t& pid, const char* file, char* const argv[]) {
    return ::posix_spawnp(&pid, file, &actions_, &attr_, argv, environ);
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

Result<pid_t> spawn_quiet(const std::string& file, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(file.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = setup.prepare(); rc != 0) return make_error(os_error_text(rc));
  pid_t pid = -1;
  if (int rc = setup.spawn(pid, file.c_str(), argv.data()); rc != 0) return make_error(os_error_text(rc));
  return pid;
}

}  // namespace

Result<ChildProcess> spawn_background(const std::filesystem::path& program) {
  ZELKA_TRY(auto pid, spawn_quiet(program.native(), {}));
  return ChildProcess{.pid = pid};
}

Result<int> run_to_completion(const std::string& program, std::span<const std::string> args) {
  ZELKA_TRY(auto pid, spawn_quiet(program, std::vector<std::string>(args.begin(), args.end())));
  // Only this child is collected: the model server, also our child, is never
  // waited for, and neither is anything else.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return make_error(os_error_text(errno));
  }
  return status;
}

}  // namespace zelka
