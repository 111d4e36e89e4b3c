// A writer killed at any moment must leave every stored file whole: each one
// parses and holds either the content before the write or after it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "store/store.h"
#include "temp_dir.h"

namespace zelka {
namespace {

namespace fs = std::filesystem;

ConversationFile generation(std::uint64_t n) {
  ConversationFile f{"conv", "generation " + std::to_string(n), "c", std::to_string(n), {}};
  // Large enough that a write takes many system calls.
  for (int i = 0; i < 40; ++i) {
    f.messages.push_back({"m" + std::to_string(i),
                          "conv",
                          "user",
                          std::string(8000, static_cast<char>('a' + i % 26)),
                          std::string("local"),
                          "k",
                          "t",
                          {std::string(4000, 'Z')},
                          std::to_string(n)});
  }
  return f;
}

[[noreturn]] void writer_loop(const Store& store) {
  for (std::uint64_t n = 1;; ++n) {
    if (!store.write_conv_file(generation(n))) _exit(3);
    if (!store.save_setting("api_key", "key-" + std::to_string(n))) _exit(4);
  }
}

TEST(StoreCrash, KilledWritersLeaveWholeFiles) {
  testing::TempDir dir;
  Store store{dir.path(), dir.path() / "settings.json"};
  ASSERT_TRUE(store.write_conv_file(generation(0)));
  ASSERT_TRUE(store.save_setting("api_key", "key-0"));

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 40'000);
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) writer_loop(store);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);

    auto conv = store.read_conv_file("conv");
    ASSERT_TRUE(conv) << "round " << round << ": " << conv.error();
    const std::uint64_t n = std::stoull(conv->updated_at);
    EXPECT_EQ(*conv, generation(n)) << "round " << round;
    const auto settings = store.load_settings();
    ASSERT_EQ(settings.count("api_key"), 1u) << "round " << round;
    EXPECT_EQ(settings.at("api_key").rfind("key-", 0), 0u);
  }
  // Killed writers may leave temporary files; none of them counts as a
  // conversation, and the stored ones are untouched by them.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename();
    if (name == "conv.json" || name == "settings.json") continue;
    EXPECT_NE(name.substr(name.size() >= 5 ? name.size() - 5 : 0), ".json") << name;
  }
}

}  // namespace
}  // namespace zelka
