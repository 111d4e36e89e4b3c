// The whole program on a virtual X display, seen the way a user sees it: it
// opens its window, the window shows the interface (the dark page with the
// logo's accent colour, not a blank or white view), and it ends cleanly on
// SIGTERM.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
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

#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

extern char** environ;

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = ZELKA_PROGRAM_PATH;
const fs::path kArtifacts = ZELKA_E2E_ARTIFACTS;

// Bounds against a hang only; nothing here measures speed.
constexpr auto kLimit = std::chrono::seconds(90);

struct Rgb {
  int r, g, b;
};
// The page background and the logo's accent colour of the interface.
constexpr Rgb kPageBackground{0x0f, 0x0f, 0x0f};
constexpr Rgb kAccent{0x24, 0xc8, 0xdb};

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
  std::optional<int> wait_exit() { return ProgramRun::wait_exit(std::chrono::duration_cast<std::chrono::seconds>(kLimit)); }
};

struct ScreenCount {
  long background = 0;  // pixels of the page's background colour
  long accent = 0;      // pixels of the accent colour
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
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no window titled \"Zelka Desktop\"; log:\n" << program.log();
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

}  // namespace
}  // namespace zelka::testing
