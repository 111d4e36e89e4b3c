// The real program, started as a child process on the test's X display.

#include <gtest/gtest.h>
// After the test headers: Xlib defines macros (None, Bool) that clash with them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "app_state/sidecar_options.h"
#include "shell/embedded_parts.h"
#include "support/port_owner.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

extern char** environ;

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = ZELKA_PROGRAM_PATH;
const fs::path kEmbeddedDir = ZELKA_EMBEDDED_UI_DIR;
const fs::path kStandinSidecar = ZELKA_STANDIN_SIDECAR;

// One run of the program with its own home and data directory.
class Program : public ProgramRun {
 public:
  Program() : ProgramRun(kProgram) {}
};

class WholeProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(display_.get(), nullptr) << "no display: run this test under xvfb-run"; }
  XDisplay display_;
};

TEST_F(WholeProgram, OpensItsWindowSetsUpTheStoreAndExitsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Program program;
    ASSERT_TRUE(program.start());
    auto window = display_.wait_for_window("Zelka Desktop", program);
    ASSERT_TRUE(window) << "no window; stderr: " << program.stderr_text();

    XWindowAttributes attrs{};
    ASSERT_NE(XGetWindowAttributes(display_.get(), *window, &attrs), 0);
    EXPECT_EQ(attrs.width, 900);
    EXPECT_EQ(attrs.height, 700);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_NE(XGetWMNormalHints(display_.get(), *window, &hints, &supplied), 0);
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 500);
    EXPECT_EQ(hints.min_height, 400);
    EXPECT_FALSE(hints.flags & PMaxSize);

    // The window comes first, then the setup step puts the store in place.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (program.stderr_text().find("[store] ready\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fs::is_directory(program.data_dir() / "conversations")) << program.stderr_text();
    EXPECT_EQ(
        program.stderr_text().find("[store] initializing at: " + program.data_dir().string() + "\n[store] ready\n"), 0u)
        << program.stderr_text();

    ASSERT_EQ(::kill(program.pid(), sig), 0);
    auto status = program.wait_exit();
    ASSERT_TRUE(status) << "still running after signal " << sig;
    EXPECT_TRUE(WIFEXITED(*status)) << "signal " << sig << " status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "signal " << sig;
  }
}

TEST_F(WholeProgram, TheWindowIconIsTheFavicon) {
  Program program;
  ASSERT_TRUE(program.start());
  const Atom net_wm_icon = XInternAtom(display_.get(), "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // A window that is replaced between the lookup and the read (seen under
  // heavy load) is looked up again.
  for (int attempt = 0; attempt < 5 && data == nullptr; ++attempt) {
    auto window = display_.wait_for_window("Zelka Desktop", program);
    ASSERT_TRUE(window) << program.stderr_text();
    const bool read = display_.succeeded([&] {
      return XGetWindowProperty(display_.get(), *window, net_wm_icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format,
                                &items, &after, &data) == Success;
    });
    if (!read) {
      if (data != nullptr) XFree(data);
      data = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ASSERT_NE(data, nullptr) << program.stderr_text();
  const auto* longs = reinterpret_cast<const unsigned long*>(data);
  ASSERT_GE(items, 2u + 32u * 32u);
  EXPECT_EQ(longs[0], 32u);
  EXPECT_EQ(longs[1], 32u);
  const std::string favicon = read_file(kEmbeddedDir / "favicon.png");
  auto icon = shell::decode_icon(favicon.data(), favicon.size());
  ASSERT_TRUE(icon);
  int mismatches = 0;
  for (std::size_t i = 0; i < 32u * 32u; ++i) {
    const unsigned long argb = longs[2 + i];
    const std::uint8_t* px = &icon->rgba[i * 4];
    const unsigned alpha = px[3];
    // X wants ARGB; fully transparent pixels carry no colour worth comparing.
    if ((argb >> 24 & 0xff) != alpha) ++mismatches;
    if (alpha == 255 && (argb & 0xffffff) != (static_cast<unsigned long>(px[0]) << 16 | px[1] << 8 | px[2])) {
      ++mismatches;
    }
  }
  XFree(data);
  EXPECT_EQ(mismatches, 0);
}

TEST_F(WholeProgram, AStoreThatCannotBeCreatedStopsStartUp) {
  struct Case {
    const char* what;
    std::function<void(Program&)> prepare;
    std::string expected;
  };
  // The data home is a regular file; or "conversations" is.
  const Case cases[] = {
      {"data directory",
       [](Program& p) {
         fs::remove_all(p.data_home());
         write_file(p.data_home(), "not a directory");
       },
       "Failed to create data directory: "},
      {"conversations directory",
       [](Program& p) {
         fs::create_directories(p.data_dir());
         write_file(p.data_dir() / "conversations", "not a directory");
       },
       "Failed to create conversations directory: File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    Program program;
    c.prepare(program);
    ASSERT_TRUE(program.start());
    auto status = program.wait_exit();
    ASSERT_TRUE(status) << c.what;
    ASSERT_TRUE(WIFEXITED(*status)) << c.what;
    EXPECT_NE(WEXITSTATUS(*status), 0) << c.what;
    const std::string err = program.stderr_text();
    EXPECT_NE(err.find("Failed to initialize local storage"), std::string::npos) << err;
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  }
}

// Waits until stderr holds `text`; the program's lines arrive as it runs.
bool wait_for_line(Program& program, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (program.stderr_text().find(text) != std::string::npos) return true;
    if (!program.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Gone, or a zombie nobody has reaped yet: either way it no longer runs.
bool process_is_gone(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(WholeProgram, StartsTheModelServerAtLaunchAndKillsItAtExit) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The ctest lock keeps the suite's own servers off the port; a program
    // outside the run (the application itself, say) would answer the health
    // probe in our model server's place.
    if (const auto why = held_outside(kSidecarPort); !why.empty()) GTEST_SKIP() << why;
    Program program;
    program.install_setup_files(kStandinSidecar);
    const fs::path server = program.data_dir() / "litert-sidecar";
    ASSERT_TRUE(program.start());

    ASSERT_TRUE(wait_for_line(program, "[zelka-desktop] Sidecar health: OK\n", std::chrono::seconds(60)))
        << program.stderr_text();
    const std::string log = program.stderr_text();
    EXPECT_NE(log.find("[zelka-desktop] Starting sidecar: \"" + server.string() + "\"\n"), std::string::npos) << log;
    const std::string started = "[zelka-desktop] Sidecar started (PID ";
    const auto at = log.find(started);
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t server_pid = static_cast<pid_t>(std::stol(log.substr(at + started.size())));
    ASSERT_GT(server_pid, 1);
    // Something outside the run may have taken the port after the check above;
    // then the health answer was its own and ours could not listen.
    if (const auto why = held_by_other_than(kSidecarPort, server_pid); !why.empty()) GTEST_SKIP() << why;
    EXPECT_FALSE(process_is_gone(server_pid));

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    auto status = program.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(program.stderr_text().find("[zelka-desktop] Killing sidecar (PID " + std::to_string(server_pid) + ")\n"),
              std::string::npos)
        << program.stderr_text();
    bool gone = false;
    for (int i = 0; i < 100 && !(gone = process_is_gone(server_pid)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the model server " << server_pid << " outlived the program";
    if (!gone) ::kill(server_pid, SIGKILL);
  }
}

}  // namespace
}  // namespace zelka::testing
