// The dev bridge runs the program's start and exit: with both setup files in
// its data directory the model server starts on its fixed port at launch, and
// a SIGTERM to the bridge ends that server again.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "devbridge_process.h"
#include "support/port_owner.h"
#include "support/temp_dir.h"

namespace zelka::testing {
namespace {

namespace fs = std::filesystem;
constexpr int kModelServerPort = 9379;

// Polls `ready` until it holds; false after a generous bound (not a measure of speed).
template <class F>
bool eventually(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(DevBridgeExit, TheModelServerStartedAtLaunchEndsWithTheBridge) {
  if (const auto why = held_outside(kModelServerPort); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  copy_standin_into(data);  // the stand-in as "litert-sidecar"
  write_file(data / "desktop.litertlm", "model bytes");

  auto bridge = RunningBridge::start(data);
  ASSERT_NE(bridge, nullptr);
  ASSERT_TRUE(eventually([] { return health_answers(kModelServerPort); })) << bridge->output();
  ASSERT_TRUE(eventually([&] { return bridge->output().find("Sidecar started (PID ") != std::string::npos; }));
  const std::string out = bridge->output();
  const auto at = out.find("Sidecar started (PID ") + 21;
  const std::string pid = out.substr(at, out.find(')', at) - at);
  // The health answer proves nothing if a program outside the run took the port.
  if (const auto why = held_by_other_than(kModelServerPort, std::stoi(pid)); !why.empty()) GTEST_SKIP() << why;

  // What the page sees of it.
  const auto status = bridge->call("get_setup_status");
  EXPECT_EQ(status["ok"]["ready"], true) << status;

  const int exit_status = bridge->terminate();
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
  EXPECT_NE(bridge->output().find("[zelka-desktop] Killing sidecar (PID " + pid + ")"), std::string::npos)
      << bridge->output();
  EXPECT_TRUE(eventually([] { return !health_answers(kModelServerPort); })) << "the model server outlived the bridge";
}

}  // namespace
}  // namespace zelka::testing
