// The whole program on a virtual X display, seen the way a user sees it: it
// opens its window, the window shows the interface (the dark page with the
// logo's accent colour, not a blank or white view), and it ends cleanly on
// SIGTERM. And a chat typed into the window with the stand-in model server
// as the runtime: the answer is drawn and both messages are stored.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
// After the test headers: Xlib defines macros (None, Bool) that clash with them.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state/sidecar_options.h"
#include "support/port_owner.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

extern char** environ;

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = ZELKA_PROGRAM_PATH;
const fs::path kStandinSidecar = ZELKA_STANDIN_SIDECAR;
const fs::path kArtifacts = ZELKA_E2E_ARTIFACTS;

// Bounds against a hang only; nothing here measures speed.
constexpr auto kLimit = std::chrono::seconds(90);

struct Rgb {
  int r, g, b;
};
// The page background and the logo's accent colour of the interface.
constexpr Rgb kPageBackground{0x0f, 0x0f, 0x0f};
constexpr Rgb kAccent{0x24, 0xc8, 0xdb};
// The agent's message bubble.
constexpr Rgb kAgentBubble{0x1e, 0x1e, 0x1e};

// Runs `argv` to its end with stdout and stderr to `log`; its exit status.
int run_to_end(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program with its own home and data directories.
class Program : public ProgramRun {
 public:
  Program() : ProgramRun(kProgram) {}
  std::string log() const { return stderr_text(); }
  fs::path log_path() const { return stderr_path(); }
  std::optional<int> wait_exit() {
    return ProgramRun::wait_exit(std::chrono::duration_cast<std::chrono::seconds>(kLimit));
  }
};

struct ScreenCount {
  long background = 0;    // pixels of the page's background colour
  long accent = 0;        // pixels of the accent colour
  long agent_bubble = 0;  // pixels of the agent bubble's colour
  long total = 0;
};

bool near(const guchar* px, Rgb c, int tolerance) {
  return std::abs(px[0] - c.r) <= tolerance && std::abs(px[1] - c.g) <= tolerance && std::abs(px[2] - c.b) <= tolerance;
}

// The whole screen through ImageMagick's `import`, as a user's screenshot.
std::optional<ScreenCount> take_screenshot(const fs::path& png, const fs::path& log) {
  if (run_to_end({"import", "-window", "root", png.string()}, log) != 0) return std::nullopt;
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (image == nullptr) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  ScreenCount count;
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* px = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
      if (near(px, kPageBackground, 2)) ++count.background;
      if (near(px, kAccent, 12)) ++count.accent;
      if (near(px, kAgentBubble, 1)) ++count.agent_bubble;
    }
  }
  count.total = static_cast<long>(width) * height;
  g_object_unref(image);
  return count;
}

TEST(WholeProgramSmoke, ShowsTheInterfaceInItsWindowAndEndsCleanlyOnSigterm) {
  auto display = std::make_unique<XDisplay>();
  ASSERT_NE(display->get(), nullptr) << "no display: run this test under xvfb-run";

  Program program;
  ASSERT_TRUE(program.start());
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!display->find_window("Zelka Desktop")) {
    ASSERT_TRUE(program.running()) << "the program ended; its log:\n" << program.log();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no window titled \"Zelka Desktop\"; log:\n"
                                                          << program.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  display.reset();

  // The window is 900 x 700; once the page has drawn, most of it is the dark
  // page background, and the logo brings the accent colour. A blank, white
  // or error page has neither. Screenshots are taken until the page shows.
  fs::create_directories(kArtifacts);
  const fs::path png = kArtifacts / "smoke-window.png";
  const long window_area = 900L * 700L;
  std::optional<ScreenCount> seen;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(program.running()) << "the program ended; its log:\n" << program.log();
    seen = take_screenshot(png, program.log_path().parent_path() / "import.log");
    ASSERT_TRUE(seen) << "import failed: " << read_file(program.log_path().parent_path() / "import.log");
    if (seen->background > window_area / 2 && seen->accent > 30) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(seen);
  EXPECT_GT(seen->background, window_area / 2) << "the window does not show the dark interface; see " << png;
  EXPECT_GT(seen->accent, 30) << "no accent colour of the logo on screen; see " << png;
  // The program made its data directory where it was told to.
  EXPECT_TRUE(fs::is_directory(program.data_dir() / "conversations")) << program.log();

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  const auto status = program.wait_exit();
  ASSERT_TRUE(status) << "still running after SIGTERM; log:\n" << program.log();
  EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << program.log();
}

// Every stored conversation's file, read as JSON; files being written are skipped.
std::vector<nlohmann::json> conversation_files(const fs::path& data_dir) {
  std::vector<nlohmann::json> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / "conversations", ec)) {
    if (entry.path().extension() != ".json") continue;
    auto parsed = nlohmann::json::parse(read_file(entry.path()), nullptr, false);
    if (!parsed.is_discarded()) files.push_back(std::move(parsed));
  }
  return files;
}

TEST(WholeProgramChat, AMessageTypedIntoTheWindowIsAnsweredDrawnAndStored) {
  auto display = std::make_unique<XDisplay>();
  ASSERT_NE(display->get(), nullptr) << "no display: run this test under xvfb-run";

  // Both setup files present, the stand-in as the runtime: the program starts
  // it at launch on the model server's port and the page opens on the chat.
  // A server outside the test run on that port would answer in its place.
  if (const auto why = held_outside(kSidecarPort); !why.empty()) GTEST_SKIP() << why;
  Program program;
  program.install_setup_files(kStandinSidecar);
  ASSERT_TRUE(program.start());
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::optional<::Window> window;
  while (!(window = display->find_window("Zelka Desktop"))) {
    ASSERT_TRUE(program.running()) << "the program ended; its log:\n" << program.log();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no window; log:\n" << program.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  display.reset();
  const std::string id = std::to_string(*window);
  const fs::path tool_log = program.log_path().parent_path() / "xdotool.log";

  // Once the server answers and the page has drawn, click into the text box
  // at the bottom of the 900 x 700 window, type and press Enter, the way a
  // user does (XTEST events, not events sent to the window). Typed again
  // until a conversation appears: the page may not have been ready for the
  // first keys.
  const std::string typed = "Hello from the real window";
  while (program.log().find("[zelka-desktop] Sidecar health: OK") == std::string::npos) {
    ASSERT_TRUE(program.running()) << program.log();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the model server never answered; log:\n" << program.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    const std::string log = program.log();
    const std::string started = "[zelka-desktop] Sidecar started (PID ";
    const auto at = log.find(started);
    ASSERT_NE(at, std::string::npos) << log;
    const auto server_pid = static_cast<pid_t>(std::stol(log.substr(at + started.size())));
    if (const auto why = held_by_other_than(kSidecarPort, server_pid); !why.empty()) GTEST_SKIP() << why;
  }
  std::vector<nlohmann::json> files;
  for (auto next_try = std::chrono::steady_clock::now();; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    ASSERT_TRUE(program.running()) << program.log();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nothing was stored; log:\n" << program.log();
    files = conversation_files(program.data_dir());
    if (!files.empty() && files[0]["messages"].size() == 2) break;
    if (files.empty() && std::chrono::steady_clock::now() >= next_try) {
      ASSERT_EQ(run_to_end({"xdotool", "mousemove", "--window", id, "450", "666", "click", "1"}, tool_log), 0)
          << read_file(tool_log);
      ASSERT_EQ(run_to_end({"xdotool", "key", "ctrl+a", "BackSpace"}, tool_log), 0) << read_file(tool_log);
      ASSERT_EQ(run_to_end({"xdotool", "type", "--delay", "20", typed}, tool_log), 0) << read_file(tool_log);
      ASSERT_EQ(run_to_end({"xdotool", "key", "Return"}, tool_log), 0) << read_file(tool_log);
      next_try = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    }
  }
  ASSERT_EQ(files.size(), 1u);
  const auto& messages = files[0]["messages"];
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], typed);
  EXPECT_EQ(messages[1]["role"], "agent");
  EXPECT_TRUE(messages[1]["content"].get<std::string>().starts_with("This answer comes from the stand-in model server"))
      << messages[1]["content"];
  EXPECT_FALSE(messages[1].value("thinking", "").empty());
  // Titled after the typed text (the rename follows the two saves).
  for (; files[0]["title"] != typed && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    auto again = conversation_files(program.data_dir());
    if (!again.empty()) files = std::move(again);
  }
  EXPECT_EQ(files[0]["title"], typed);

  // Drawn: the view scrolls to the end of the answer, whose bubble fills
  // much of the window (a fifth of 900 x 700 at the least).
  fs::create_directories(kArtifacts);
  const fs::path png = kArtifacts / "chat-window.png";
  const long bubble_area = 900L * 700L / 5;
  std::optional<ScreenCount> seen;
  for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(250))) {
    seen = take_screenshot(png, tool_log);
    ASSERT_TRUE(seen) << read_file(tool_log);
    if (seen->agent_bubble > bubble_area) break;
  }
  ASSERT_TRUE(seen);
  EXPECT_GT(seen->agent_bubble, bubble_area) << "no answer on screen; see " << png;

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  const auto status = program.wait_exit();
  ASSERT_TRUE(status) << "still running after SIGTERM; log:\n" << program.log();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << program.log();
}

}  // namespace
}  // namespace zelka::testing
