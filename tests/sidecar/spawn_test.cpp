// What a started server inherits, and the programs found through PATH (the
// bare server name, the system's kill). These tests change the environment,
// the working directory and the signal state of the test process, so they
// live in a binary of their own and run one after another.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "app_core/run_event.h"
#include "child_support.h"
#include "core_harness.h"
#include "net/servers.h"
#include "sidecar/process.h"
#include "sidecar/sidecar.h"

namespace zelka {
namespace {

using nlohmann::json;
using testing::ChildCleanup;
using testing::CoreHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
namespace fs = std::filesystem;

// Every kill run of this binary goes through the guard first.
[[maybe_unused]] ::testing::Environment* const kKillGuard = ::testing::AddGlobalTestEnvironment(new testing::KillGuard);

// Sets an environment variable for the object's lifetime and restores the earlier value on
// destruction, or unsets the variable if it had none. Copies are deleted so one change is never
// undone twice. The stored name pointer must stay valid until destruction; every caller here
// passes a string literal.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because setenv may replace the storage that
    // getenv's pointer refers to.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Enters a directory for the object's lifetime and returns to the previous one on destruction;
// fs::current_path throws if the directory cannot be entered.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// readlink does not NUL-terminate its output, so the string is built from the returned length; a
// failed read gives an empty string.
std::string link_of(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// The first executable of that name on PATH.
fs::path find_on_path(const std::string& name) {
  // An unset PATH reads as empty, which yields no directories and so an empty result.
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    // Empty entries are skipped rather than taken as the current directory.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // An empty path means nothing was found; KillRuns::SetUp checks for exactly this.
  return {};
}

// Each harness gets a fresh unused port, and its sleep hook returns at once so that no test waits
// on it.
SidecarOptions quiet_options() {
  SidecarOptions options;
  options.port = static_cast<std::uint16_t>(testing::unused_port());
  options.sleep = [](std::chrono::milliseconds) {};
  return options;
}

// The fake server writes a JSON report, to the file named by ZELKA_FAKE_REPORT, describing what it
// inherited; each field is compared with this process's own state.
TEST(Spawn, ChildGetsNoArgumentsOurEnvironmentAndCwdAndNullOutput) {
  TempDir temp;
  const fs::path report = temp / "report.json";
  // A space in the directory name checks that the working directory is passed on byte for byte.
  const fs::path cwd = temp / "work dir";
  fs::create_directory(cwd);
  ScopedEnv report_env("ZELKA_FAKE_REPORT", report.string());
  // Quotes in the value check that environment values reach the child unchanged.
  ScopedEnv mark_env("ZELKA_FAKE_MARK", "mark \"value\"");
  ScopedCwd in(cwd);

  // State of ours that must not reach the server: an inheritable descriptor,
  // an ignored SIGPIPE and a blocked signal.
  const int leak = ::open("/dev/null", O_RDONLY);
  // A descriptor numbered 3 or higher is one the child must not see; the report expects exactly 0,
  // 1 and 2.
  ASSERT_GE(leak, 3);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // Spawned while the odd descriptor, SIGPIPE disposition and signal mask are in force. All three
  // are restored before the first assertion, so a failed spawn cannot leave them set for later
  // tests.
  auto child = spawn_background(testing::fake_sidecar());

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(leak);

  ASSERT_TRUE(child) << child.error();
  ChildCleanup children;
  children.add(child->pid);
  const auto status = children.reap_now(child->pid);
  ASSERT_TRUE(status && WIFEXITED(*status)) << "the fake did not finish";
  ASSERT_EQ(WEXITSTATUS(*status), 0);

  const json r = json::parse(testing::read_file(report));
  EXPECT_EQ(r["argc"], 1) << "no arguments";
  // Standard input is compared with what this process's fd 0 points to, so the child shares our
  // input rather than getting /dev/null.
  EXPECT_EQ(r["stdin"], link_of("/proc/self/fd/0")) << "standard input is ours";
  EXPECT_EQ(r["stdout"], "/dev/null");
  EXPECT_EQ(r["stderr"], "/dev/null");
  // Compared in canonical form, so symlinks in the temporary path do not matter.
  EXPECT_EQ(r["cwd"], fs::canonical(cwd).string());
  EXPECT_EQ(r["mark"], "mark \"value\"");
  // Together with ppid, this shows the child is a direct child in our own process group.
  EXPECT_EQ(r["pgrp"], ::getpgrp()) << "no process group of its own";
  EXPECT_EQ(r["ppid"], ::getpid());
  EXPECT_EQ(r["fds"], json::array({0, 1, 2}));
  // The report shows the default SIGPIPE action and an empty mask, even though the parent ignored
  // SIGPIPE and blocked SIGUSR1 while spawning.
  EXPECT_EQ(r["sigpipe_default"], true);
  EXPECT_EQ(r["sigusr1_blocked"], false);
}

// Each case leaves something at the path that cannot be run, and expects the system's error text
// followed by "(os error N)".
TEST(Spawn, FailuresCarryTheSystemsText) {
  TempDir temp;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  } cases[] = {
      {"missing", [](const fs::path&) {}, "No such file or directory (os error 2)"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Permission denied (os error 13)"},
      {"mode 0644", [](const fs::path& p) { testing::write_with_mode(p, "#!/bin/sh\n", 0644); },
       "Permission denied (os error 13)"},
      {"garbage",
       [](const fs::path& p) {
         // The literal is split because "\x7fE" would be read as a single hex escape, E being a
         // hex digit. The bytes start like an ELF header but are not one, so exec reports a format
         // error.
         testing::write_with_mode(p,
                                  "\x7f"
                                  "ELF no",
                                  0755);
       },
       "Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = temp / c.name;
    // For "missing" the maker does nothing, so the path never exists.
    c.make(path);
    auto child = spawn_background(path);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(Spawn, BareNameIsLookedUpThroughPath) {
  TempDir temp;
  const fs::path bin = temp / "bin";
  fs::create_directory(bin);
  fs::create_symlink(testing::fake_sidecar(), bin / "zelka-bare-fake");
  const fs::path report = temp / "report.json";
  ScopedEnv report_env("ZELKA_FAKE_REPORT", report.string());
  {
    ScopedEnv path_env("PATH", temp.path() / "empty");
    auto child = spawn_background("zelka-bare-fake");
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  }
  ScopedEnv path_env("PATH", bin.string());
  auto child = spawn_background("zelka-bare-fake");
  ASSERT_TRUE(child) << child.error();
  ChildCleanup children;
  children.add(child->pid);
  const auto status = children.reap_now(child->pid);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The report exists only if the fake actually ran through the symlink found on PATH.
  EXPECT_TRUE(fs::exists(report));
}

// With an empty directory argument, autostart looks for desktop.litertlm and litert-sidecar in the
// working directory and starts only when both are there. What it then runs is the litert-sidecar
// found on PATH, here a symlink to the fake.
TEST(Autostart, EmptyDirectoryChecksTheWorkingDirectoryAndRunsFromPath) {
  TempDir temp;
  const fs::path cwd = temp / "cwd";
  const fs::path bin = temp / "bin";
  fs::create_directory(cwd);
  fs::create_directory(bin);
  fs::create_symlink(testing::fake_sidecar(), bin / "litert-sidecar");
  const fs::path report = temp / "report.json";
  ScopedEnv report_env("ZELKA_FAKE_REPORT", report.string());
  ScopedEnv path_env("PATH", bin.string());
  ScopedCwd in(cwd);

  const struct {
    bool model;
    bool executable;
    bool starts;
  } cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "model " << c.model << ", executable " << c.executable);
    // Each round clears what the previous round made; fs::remove simply returns false for a file
    // that is not there.
    fs::remove(cwd / "desktop.litertlm");
    fs::remove(cwd / "litert-sidecar");
    fs::remove(report);
    if (c.model) testing::write_file(cwd / "desktop.litertlm", "m");
    // Only its presence counts: what runs is the name found through PATH.
    if (c.executable) testing::write_with_mode(cwd / "litert-sidecar", "not a program", 0600);

    CoreHarness h("", true, quiet_options());
    autostart_sidecar(h.app(), fs::path());
    if (!c.starts) {
      // When it skips, exactly one line is logged and nothing is held.
      EXPECT_THAT(h.log().lines(), ElementsAre("[zelka-desktop] Model or sidecar not found, skipping auto-start"));
      EXPECT_FALSE(h.state().sidecar_process.lock().value()->has_value());
      continue;
    }
    // The held process is copied out of the lock so that the lock is not kept during the checks.
    const auto held = **h.state().sidecar_process.lock();
    ASSERT_TRUE(held.has_value());
    ChildCleanup children;
    children.add(held->pid);
    // The fake reports and exits; nothing listens, so there is no health line.
    EXPECT_THAT(h.log().lines(), ElementsAre("[zelka-desktop] Starting sidecar: \"litert-sidecar\"",
                                             fmt::format("[zelka-desktop] Sidecar started (PID {})", held->id())));
    const auto status = children.reap_now(held->pid);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(fs::exists(report));
    // Collected by the test, so its id must not reach a kill.
    **h.state().sidecar_process.lock() = std::nullopt;
  }
}

// Puts a temporary bin directory on PATH, optionally holding a kill script that records each run
// and then execs the real kill found in SetUp.
class KillRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin_);
    // The real kill is looked up before any test changes PATH, so the script can exec it by
    // absolute path.
    real_kill_ = find_on_path("kill");
    ASSERT_FALSE(real_kill_.empty()) << "no kill program on PATH";
  }

  // A kill that records its arguments and where its output goes, prints on
  // both streams (which must not reach us), and then does the real work.
  void install_recording_kill() {
    // Each run appends one line to the record: its arguments, then the targets of its own stdout
    // and stderr, read through /proc/$$ because $$ is the shell's pid.
    testing::write_with_mode(
        bin_ / "kill",
        "#!/bin/sh\n"
        "printf '%s|%s|%s\\n' \"$*\" \"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" >> '" +
            record_.string() +
            "'\n"
            "echo kill-noise\necho kill-noise >&2\n"
            "exec '" +
            real_kill_.string() + "' \"$@\"\n",
        0755);
  }

  // One entry per kill run; a record file that does not exist reads as no entries.
  std::vector<std::string> recorded() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // An idle fake server held by the harness's state.
  ChildProcess hold_idle_child(CoreHarness& h) {
    testing::write_fake_script(temp_ / "idle-sidecar", {"idle"});
    auto child = spawn_background(temp_ / "idle-sidecar");
    EXPECT_TRUE(child) << child.error();
    // On failure a default ChildProcess is returned, which the tests reject through their pid > 0
    // checks.
    if (!child) return {};
    children_.add(child->pid);
    **h.state().sidecar_process.lock() = *child;
    return *child;
  }

  TempDir temp_;
  // Members are initialised in declaration order, so temp_ exists before bin_ and record_ are
  // derived from it.
  fs::path bin_ = temp_ / "bin";
  fs::path record_ = temp_ / "kill-record";
  fs::path real_kill_;
  ChildCleanup children_;
};

TEST_F(KillRuns, GroupThenProcessWithOutputDiscarded) {
  install_recording_kill();
  // bin_ comes first, so the recording kill shadows the system one; getenv still returns the
  // original PATH here.
  ScopedEnv path_env("PATH", bin_.string() + ":" + std::getenv("PATH"));
  CoreHarness h("", true, quiet_options());
  const ChildProcess child = hold_idle_child(h);
  ASSERT_GT(child.pid, 0);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  handle_run_event(*h.app(), RunEvent::kExit);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "") << "the log line goes to the options' sink, the kill's output nowhere";
  EXPECT_THAT(h.log().lines(), ElementsAre(fmt::format("[zelka-desktop] Killing sidecar (PID {})", child.id())));
  // kExit runs kill twice: first "-9 -- -pid", where -- ends the options so the negative number
  // names a process group, then "-9 pid". Both runs have their output sent to /dev/null.
  EXPECT_THAT(recorded(), ElementsAre(fmt::format("-9 -- -{}|/dev/null|/dev/null", child.pid),
                                      fmt::format("-9 {}|/dev/null|/dev/null", child.pid)));
  const auto status = children_.reap_now(child.pid);
  ASSERT_TRUE(status.has_value());
  // The child has no process group of its own, as the first test checks, so it is the second run
  // that delivers SIGKILL.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  // After the kill the held process is cleared.
  EXPECT_FALSE(h.state().sidecar_process.lock().value()->has_value());
}

// With nothing held, no event logs anything, and the record file is never created because kill
// never runs.
TEST_F(KillRuns, NothingHeldRunsNothing) {
  install_recording_kill();
  ScopedEnv path_env("PATH", bin_.string() + ":" + std::getenv("PATH"));
  CoreHarness h("", true, quiet_options());
  for (RunEvent e : {RunEvent::kReady, RunEvent::kExitRequested, RunEvent::kExit}) handle_run_event(*h.app(), e);
  EXPECT_THAT(h.log().lines(), IsEmpty());
  EXPECT_FALSE(fs::exists(record_));
}

// kReady and kExitRequested leave the held child running and still held.
TEST_F(KillRuns, OtherEventsRunNothing) {
  install_recording_kill();
  ScopedEnv path_env("PATH", bin_.string() + ":" + std::getenv("PATH"));
  CoreHarness h("", true, quiet_options());
  const ChildProcess child = hold_idle_child(h);
  for (RunEvent e : {RunEvent::kReady, RunEvent::kExitRequested}) handle_run_event(*h.app(), e);
  EXPECT_THAT(h.log().lines(), IsEmpty());
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(testing::running(child.pid));
  EXPECT_EQ(h.state().sidecar_process.lock().value()->value().pid, child.pid);
}

TEST_F(KillRuns, MissingKillProgramIsIgnored) {
  // PATH without any kill: both runs fail to start, which changes nothing.
  ScopedEnv path_env("PATH", bin_.string());
  CoreHarness h("", true, quiet_options());
  const ChildProcess child = hold_idle_child(h);
  ASSERT_GT(child.pid, 0);
  handle_run_event(*h.app(), RunEvent::kExit);
  EXPECT_THAT(h.log().lines(), ElementsAre(fmt::format("[zelka-desktop] Killing sidecar (PID {})", child.id())));
  // The held process is cleared even though neither kill run could start.
  EXPECT_FALSE(h.state().sidecar_process.lock().value()->has_value());
  EXPECT_TRUE(testing::running(child.pid)) << "nothing killed it";
}

}  // namespace
}  // namespace zelka
