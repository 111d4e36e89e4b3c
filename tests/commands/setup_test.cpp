#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core_harness.h"
#include "runtime/core_app.h"
#include "runtime/setup.h"

namespace zelka {
namespace {

using ::testing::HasSubstr;
using testing::CoreHarness;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

std::string key_of(CoreHarness& h) { return **h.state().current_api_key.lock(); }

TEST(Setup, KeyRules) {
  struct Case {
    std::string env_key;
    std::optional<std::string> settings;  // file content
    std::string expected;
  };
  const Case cases[] = {
      {"env-key", std::nullopt, "env-key"},
      {"env-key", R"({"other":"x"})", "env-key"},
      {"env-key", R"({"api_key":""})", "env-key"},
      {"", R"({"api_key":""})", ""},
      {"env-key", R"({"api_key":"stored"})", "stored"},
      {"", R"({"api_key":"stored"})", "stored"},
      {"env-key", R"({"api_key":5})", "env-key"},
      {"env-key", "not json", "env-key"},
  };
  for (const auto& c : cases) {
    CoreHarness h(c.env_key);
    if (c.settings) {
      fs::create_directories(h.data_dir());
      write_file(h.data_dir() / "settings.json", *c.settings);
    }
    h.setup();
    EXPECT_EQ(key_of(h), c.expected) << (c.settings ? *c.settings : "no settings");
    EXPECT_TRUE(h.state().database.lock().value()->has_value());
  }
}

TEST(Setup, ExistingDirectoriesAreKept) {
  CoreHarness h;
  fs::create_directories(h.conversations_dir());
  write_file(h.conversations_dir() / "x.json", "keep");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_app(h.app()));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[store] initializing at: " + h.data_dir().string() + "\n[store] ready\n");
  EXPECT_EQ(read_file(h.conversations_dir() / "x.json"), "keep");
}

TEST(Setup, AFileNamedConversationsStopsStartUp) {
  CoreHarness h;
  fs::create_directories(h.data_dir());
  write_file(h.data_dir() / "conversations", "file");
  ::testing::internal::CaptureStderr();
  auto r = setup_app(h.app());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to initialize local storage: Failed to create conversations directory: File exists (os error 17)");
  EXPECT_FALSE(h.state().database.lock().value()->has_value());
}

TEST(Setup, UnresolvableDataDirectoryUsesTheWorkingDirectory) {
  testing::TempDir cwd;
  const fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  CoreHarness h("", /*resolvable=*/false);
  ::testing::internal::CaptureStderr();
  auto r = setup_app(h.app());
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto created = h.call("create_conversation");
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log, "[store] initializing at: \n[store] ready\n");
  ASSERT_TRUE(created.ok) << created.json_or_error;
  const std::string id = nlohmann::json::parse(created.json_or_error)["id"];
  EXPECT_TRUE(fs::exists(cwd.path() / "conversations" / (id + ".json")));
}

TEST(Setup, KeyFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {{nullptr, ""}, {"", ""}, {"sk-123", "sk-123"}, {"bad\xFFutf8", ""}, {"caf\xC3\xA9", "caf\xC3\xA9"}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("ZELKA_API_KEY", c.value, 1);
    } else {
      ::unsetenv("ZELKA_API_KEY");
    }
    EXPECT_EQ(api_key_from_environment(), c.expected);
  }
  ::unsetenv("ZELKA_API_KEY");
}

}  // namespace
}  // namespace zelka
