/*
 * Supports tests that start real child processes: it writes shell scripts that exec the fake
 * server, polls sockets and /proc until a child is listening or has ended, and collects children.
 * The waiting helpers share one poll loop with a 30 s limit in 10 ms steps. KillGuard, as a gtest
 * environment, puts a checking kill script first on PATH for the run and fails the run in TearDown
 * if that script refused any call. ChildCleanup tracks pids added by a test and, when destroyed,
 * kills and reaps those that reap_now has not already taken.
 */
#include "child_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zelka::testing {

namespace {

// Upper bound on every poll_until wait, shared by wait_listening, reap and wait_ended.
constexpr auto kPatience = std::chrono::seconds(30);
constexpr auto kPollEvery = std::chrono::milliseconds(10);

// Wraps text in single quotes for /bin/sh, and each embedded quote becomes '\'' (close, escaped
// quote, reopen). Example: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

template <class Pred>
bool poll_until(Pred done) {
  // done is checked before any sleep, so a condition that is already true returns at once. The
  // result is false only when the deadline passes with done still false.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
  return true;
}

}  // namespace

void KillGuard::SetUp() {
  // An unset PATH counts as empty, in which case no kill is found and the setup fails.
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "";
  std::filesystem::path real;
  std::stringstream dirs(old_path_);
  // The first executable kill in PATH order is the one the shell would run, so the guard forwards
  // to that one.
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && ::access((std::filesystem::path(d) / "kill").c_str(), X_OK) == 0) {
      real = std::filesystem::path(d) / "kill";
      break;
    }
  }
  ASSERT_FALSE(real.empty()) << "no kill program on PATH";
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char dir_template[] = "/tmp/zelka-kill-guard-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  dir_ = dir_template;
  const std::string refused = (dir_ / "refused").string();
  // The script accepts only 'kill -9 -- -N' or 'kill -9 N', where N is all digits and above 1.
  // Anything else is appended to refused and exits 99. Example: '-9 -- -1234' passes, '-9 -- 1234'
  // fails the leading-dash check, and '-9 1' fails the above-1 check.
  write_with_mode(dir_ / "kill",
                  "#!/bin/sh\n"
                  "refuse() { echo \"$*\" >> " +
                      shell_quote(refused) +
                      "; exit 99; }\n"
                      "if [ $# -eq 3 ] && [ \"$1\" = -9 ] && [ \"$2\" = -- ]; then pid=${3#-}; [ \"-$pid\" = \"$3\" ] "
                      "|| refuse \"$@\";\n"
                      "elif [ $# -eq 2 ] && [ \"$1\" = -9 ]; then pid=$2;\n"
                      "else refuse \"$@\"; fi\n"
                      "case $pid in ''|*[!0-9]*) refuse \"$@\";; esac\n"
                      "[ \"$pid\" -gt 1 ] || refuse \"$@\"\n"
                      "exec " +
                      shell_quote(real.string()) + " \"$@\"\n",
                  0755);
  ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
}

void KillGuard::TearDown() {
  ::setenv("PATH", old_path_.c_str(), 1);
  // A refused file that was never created reads as empty, so a run with no refusals passes.
  std::ifstream refused(dir_ / "refused");
  std::string all((std::istreambuf_iterator<char>(refused)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "") << "kill runs refused by the guard";
  // Removal errors are ignored, so cleanup adds no failure of its own.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::filesystem::path fake_sidecar() { return ZELKA_FAKE_SIDECAR; }

void write_with_mode(const std::filesystem::path& path, const std::string& bytes, unsigned mode) {
  {
    // The stream closes at the end of this block, so the file is complete before chmod. A write
    // error throws before chmod runs.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw std::runtime_error("chmod failed");
}

void write_fake_script(const std::filesystem::path& path, const std::vector<std::string>& args) {
  // Every word is quoted and exec replaces the shell, so the fake keeps the script's pid and
  // receives its arguments unchanged.
  std::string script = "#!/bin/sh\nexec " + shell_quote(fake_sidecar().string());
  for (const auto& arg : args) script += " " + shell_quote(arg);
  script += "\n";
  write_with_mode(path, script, 0755);
}

bool wait_listening(int port) {
  return poll_until([port] {
    // Each attempt opens its own socket and closes it whether or not connect succeeded, so polling
    // holds no descriptors open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  });
}

std::optional<int> reap(pid_t pid) {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running, so the loop polls instead of
  // blocking. Any result other than pid keeps it polling until the deadline.
  const bool done = poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!done) return std::nullopt;
  return status;
}

bool running(pid_t pid) {
  // Reading /proc works for any process, not only children. A missing stat file means the process
  // is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which ends at the last ')'.
  const auto close = line.rfind(')');
  // The command name may itself contain ')' or spaces, hence the last ')'. The state letter sits
  // two characters after it, past one space. Example: '42 (a) b) S 1' gives 'S'.
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

bool wait_ended(pid_t pid) {
  return poll_until([pid] { return !running(pid); });
}

std::optional<int> ChildCleanup::reap_now(pid_t pid) {
  // The pid is dropped first, so the destructor will not signal it after the test has collected
  // it.
  pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
  return reap(pid);
}

// Each remaining child gets SIGKILL and is then reaped, which can wait up to 30 s per child.
ChildCleanup::~ChildCleanup() {
  for (pid_t pid : pids_) {
    if (pid <= 1) continue;  // never a broadcast or a process group
    ::kill(pid, SIGKILL);
    (void)reap(pid);
  }
}

}  // namespace zelka::testing
