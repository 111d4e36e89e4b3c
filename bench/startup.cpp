// Start-up time: from exec to the first IPC call answered, for the real
// program with an empty data directory and for the floor program (a bare
// GTK + WebKitGTK window whose page posts one message). Both run on one
// private Xvfb display in the same run, by turns, fifteen times each after a
// warm-up. The ratio is the median of the ratios of the pairs (each start of
// the program against the floor's start next to it), so a change in the
// machine's load part-way through weighs on both.
//
// Prints one line per run, the medians, and `startup_vs_floor <ratio>`.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 15;
// After SIGTERM, how long a start may take to end before it is killed (one
// still opening its display cannot handle the signal yet).
constexpr int kEndGraceMs = 5000;
constexpr int kAnswerTimeoutMs = 60000;

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Reads one line from fd, waiting at most timeout_ms.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  const long long deadline = monotonic_ns() + static_cast<long long>(timeout_ms) * 1000000LL;
  while (true) {
    const long long left_ms = (deadline - monotonic_ns()) / 1000000LL;
    if (left_ms <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left_ms)) <= 0) continue;
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A private X server for the whole run.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string displayfd = std::to_string(fds[1]);
    // -noreset: by default the server resets when its last client leaves,
    // and a client connecting during that reset can wait forever for the
    // server's greeting; between two starts there is no client at all.
    const char* argv[] = {"Xvfb",      "-displayfd", displayfd.c_str(), "-screen", "0", "1280x1024x24",
                          "-nolisten", "tcp",        "-noreset",        nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (pid_ > 0) {
      if (auto number = read_line(fds[0], 10000)) display_ = ":" + *number;
    }
    close(fds[0]);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct Subject {
  const char* name;
  fs::path program;
};

// SIGTERM, and SIGKILL if the child has not ended within kEndGraceMs.
void end_child(pid_t pid) {
  kill(pid, SIGTERM);
  const long long deadline = monotonic_ns() + static_cast<long long>(kEndGraceMs) * 1000000LL;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (monotonic_ns() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    usleep(10000);
  }
}

// One start: a fresh home and data directory, exec, wait for the first
// answered call, then SIGTERM. Returns milliseconds, or nothing on failure.
std::optional<double> one_start(const Subject& subject, const std::string& display) {
  char home_template[] = "/tmp/zelka-startup-XXXXXX";
  if (mkdtemp(home_template) == nullptr) return std::nullopt;
  const fs::path home = home_template;
  for (const char* sub : {"home", "data", "cache", "config"}) fs::create_directories(home / sub);

  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);

  std::vector<std::string> env = {
      "DISPLAY=" + display,
      "HOME=" + (home / "home").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      std::string("LD_PRELOAD=") + ZELKA_REPLY_PROBE,
      "ZELKA_REPLY_PROBE_FD=" + std::to_string(fds[1]),
  };
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Its messages are kept to be shown if it never answers.
  const std::string errors = (home / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  std::string program = subject.program.string();
  char* argv[] = {program.data(), nullptr};

  pid_t pid = -1;
  const long long started = monotonic_ns();
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::optional<double> ms;
  if (spawned == 0) {
    if (auto line = read_line(fds[0], kAnswerTimeoutMs)) {
      ms = static_cast<double>(std::atoll(line->c_str()) - started) / 1e6;
    }
    end_child(pid);
  }
  close(fds[0]);
  if (!ms) {
    std::fprintf(stderr, "startup: %s (pid %d) did not answer; its messages:\n", subject.name, static_cast<int>(pid));
    if (FILE* f = std::fopen(errors.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, f)) std::fputs(line, stderr);
      std::fclose(f);
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  Xvfb xvfb;
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "startup: could not start Xvfb\n");
    return 1;
  }
  const Subject program{"program", ZELKA_PROGRAM};
  const Subject floor{"floor", ZELKA_FLOOR_PROGRAM};

  // Warm-up: the first start reads the libraries from disk.
  for (const Subject* s : {&floor, &program}) {
    if (!one_start(*s, xvfb.display())) {
      std::fprintf(stderr, "startup: %s never answered a call\n", s->name);
      return 1;
    }
  }

  std::vector<double> program_ms;
  std::vector<double> floor_ms;
  std::vector<double> ratios;
  for (int run = 0; run < kRuns; ++run) {
    // Alternate the order so neither always runs on a warmer machine.
    const Subject* order[2] = {&floor, &program};
    if (run % 2 == 1) std::swap(order[0], order[1]);
    for (const Subject* s : order) {
      auto ms = one_start(*s, xvfb.display());
      if (!ms) {
        std::fprintf(stderr, "startup: %s never answered a call\n", s->name);
        return 1;
      }
      (s == &program ? program_ms : floor_ms).push_back(*ms);
      std::printf("run %d %-8s %8.1f ms\n", run + 1, s->name, *ms);
    }
    ratios.push_back(program_ms.back() / floor_ms.back());
  }
  const double p = median(program_ms);
  const double f = median(floor_ms);
  std::printf("median program %8.1f ms\n", p);
  std::printf("median floor   %8.1f ms\n", f);
  std::printf("startup_vs_floor %.3f\n", median(ratios));
  return 0;
}
