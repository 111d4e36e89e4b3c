/*
 * Runs a built program as a child with posix_spawn. HOME and the XDG data, cache and config
 * directories point into a fresh temporary directory; stdout is discarded and stderr is written to
 * a file there. running polls the child without blocking and keeps its status once it is reaped.
 * wait_exit polls until a deadline, and the destructor kills and reaps a child that is still
 * running.
 */
#include "program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace zelka::testing {

namespace fs = std::filesystem;

ProgramRun::ProgramRun(fs::path program) : program_(std::move(program)) {
  // The directories exist before start, so setup files can be placed in them first.
  for (const char* sub : {"home", "data", "cache", "config"}) fs::create_directories(dir_ / sub);
}

ProgramRun::~ProgramRun() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ProgramRun::start() {
  std::vector<std::string> env = {
      "HOME=" + (dir_ / "home").string(),
      "XDG_DATA_HOME=" + (dir_ / "data").string(),
      "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
      "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
  };
  for (const char* keep : {"DISPLAY", "XAUTHORITY", "PATH"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The stderr file is truncated on each start and is readable only by its owner.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
  char* argv[] = {const_cast<char*>(program_.c_str()), nullptr};
  // posix_spawn does not search PATH, so program_ must be a path.
  const bool spawned = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv, envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  // -1 keeps running() and the destructor from acting on a pid.
  if (!spawned) pid_ = -1;
  return spawned;
}

std::string ProgramRun::stderr_text() const { return read_file(stderr_path()); }

bool ProgramRun::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  // Once the child is reaped its status is stored, and later calls return at the check above
  // without calling waitpid again.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

std::optional<int> ProgramRun::wait_exit(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still nullopt if the program outlived the limit.
  return status_;
}

void ProgramRun::install_setup_files(const std::filesystem::path& runtime) const {
  std::filesystem::create_directories(data_dir());
  const std::filesystem::path server = data_dir() / "litert-sidecar";
  // copy_file without options throws if the target already exists, so this can run only once per
  // data directory.
  std::filesystem::copy_file(runtime, server);
  std::filesystem::permissions(server, std::filesystem::perms(0755));
  write_file(data_dir() / "desktop.litertlm", "model");
}

}  // namespace zelka::testing
