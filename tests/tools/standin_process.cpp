#include "standin_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace zelka::testing {
namespace {

// The trailing "=" makes the prefix match only this exact variable name, so a variable whose name
// merely begins with the same letters is kept.
constexpr const char* kDelayVariable = "ZELKA_STANDIN_DELAY_MS=";
// Generous: on a loaded machine the first start of a fresh binary can be slow.
// This bounds a wait for readiness; no test asserts on how long it took.
constexpr auto kStartLimit = std::chrono::seconds(30);
// Only attempts whose child exited are retried; a child that never listens within kStartLimit ends
// the retries at once.
constexpr int kStartAttempts = 5;

// The pointers refer into the strings of `texts`, so `texts` must stay alive and unchanged while
// the result is used; the final null ends the array, as posix_spawn needs for argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess ChildProcess::spawn(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, const std::filesystem::path& output) {
  // argv[0] is the executable path, followed by the caller's arguments.
  std::vector<std::string> argv_texts{executable.string()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = env;
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_APPEND lets every attempt in start() add to the same log instead of overwriting it, which is
  // why wait_until_listening looks for the line that carries this attempt's port.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // This runs after the open, so stderr shares the log file's descriptor.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number rather than setting errno, so strerror is given rc.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  return ChildProcess(pid);
}

// The moved-from object is left with pid -1, so its destructor and send_signal do nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess::~ChildProcess() {
  // Only a child with no recorded status is killed; once reaped, its pid may already belong to
  // another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void ChildProcess::send_signal(int signal) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::try_wait() {
  // A waitpid result of 0 (still running) or -1 leaves status_ empty, so the caller sees no status
  // yet.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
  if (rc == pid_) status_ = status;
  return status_;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  status_ = status;
  return status;
}

std::vector<std::string> clean_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with(kDelayVariable)) env.emplace_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. The socket
// is closed before returning, so the port is free only at that moment, which start() allows for.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("could not find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::filesystem::path copy_standin_into(const std::filesystem::path& dir) {
  const std::filesystem::path target = dir / "litert-sidecar";
  // overwrite_existing lets a second start in the same directory replace an earlier copy.
  std::filesystem::copy_file(STANDIN_SIDECAR_EXE, target, std::filesystem::copy_options::overwrite_existing);
  // owner_all replaces the copied mode with read, write and execute for the owner only, so the
  // copy can be run.
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target;
}

bool health_answers(int port) {
  httplib::Client client("127.0.0.1", port);
  // Short limits keep one probe from holding up the 20 ms polling loop for long.
  client.set_connection_timeout(std::chrono::seconds(1));
  client.set_read_timeout(std::chrono::seconds(2));
  const auto result = client.Get("/health");
  return result && result->status == 200;
}

ListenOutcome wait_until_listening(ChildProcess& child, int port, const std::filesystem::path& output) {
  // Another server that happened to take the port could answer /health too;
  // only the child's own line about listening proves that it is ours.
  const std::string listening = "Listening on http://127.0.0.1:" + std::to_string(port) + " ";
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked first, so a crashed child is reported at once rather than after the whole limit.
    if (child.try_wait()) return ListenOutcome::exited;
    if (read_file(output).find(listening) != std::string::npos && health_answers(port)) {
      return ListenOutcome::listening;
    }
    // At 20 ms between rounds, the 30 s limit allows roughly 1500 checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ListenOutcome::never;
}

std::unique_ptr<RunningStandin> RunningStandin::start(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& extra_env) {
  const std::filesystem::path executable = copy_standin_into(dir);
  // Every attempt writes to this one log, and the failure message shows all of it.
  const std::filesystem::path output = dir / "standin-output.log";

  // The port is free when chosen but could be taken before the child binds
  // it; a child that exits early is simply tried again on another port.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const int port = free_loopback_port();
    std::vector<std::string> full_args{"--port", std::to_string(port)};
    full_args.insert(full_args.end(), args.begin(), args.end());
    // At the end of each pass the ChildProcess destructor kills any child that was not reaped,
    // including one that never came up before the break.
    ChildProcess child = ChildProcess::spawn(executable, full_args, clean_environment(extra_env), output);
    const ListenOutcome outcome = wait_until_listening(child, port, output);
    if (outcome == ListenOutcome::listening) {
      return std::make_unique<RunningStandin>(port, std::move(child), executable, output);
    }
    if (outcome == ListenOutcome::never) break;
  }
  // ADD_FAILURE records a non-fatal failure, so the test keeps running; callers must check for
  // null.
  ADD_FAILURE() << "the stand-in server did not come up; its output:\n" << read_file(output);
  return nullptr;
}

std::string RunningStandin::output() const { return read_file(output_); }

// Each call returns a new client with longer limits than the health probe uses.
std::unique_ptr<httplib::Client> RunningStandin::client() const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client->set_connection_timeout(std::chrono::seconds(5));
  client->set_read_timeout(std::chrono::seconds(60));
  return client;
}

}  // namespace zelka::testing
