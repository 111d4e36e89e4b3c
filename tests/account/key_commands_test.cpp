// The key in memory and in settings.json: get_settings, get_api_key,
// save_settings, the restart rules, an unwritable settings file and the guards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "account_fixture.h"
#include "app_core/startup.h"

namespace zelka {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CoreHarness;
using testing::HarnessOptions;
using ::testing::HasSubstr;
using testing::Service;
using testing::StandIn;
namespace fs = std::filesystem;

TEST(KeyCommands, HasKeyAndKeyText) {
  struct Case {
    std::string key;
    std::string has_key;
    std::string key_json;
  };
  const Case cases[] = {
      {"", R"({"has_key":false})", R"("")"},
      {" ", R"({"has_key":true})", R"(" ")"},
      {"\t\n", R"({"has_key":true})", R"("\t\n")"},
      {"abc", R"({"has_key":true})", R"("abc")"},
      {"k\xC3\xA9y\"/\\", R"({"has_key":true})", "\"k\xC3\xA9y\\\"/\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.key).dump());
    CoreHarness h(c.key);
    h.setup();
    EXPECT_EQ(h.call("get_settings").json_or_error, c.has_key);
    EXPECT_EQ(h.call("get_api_key").json_or_error, c.key_json);
  }
}

TEST(KeyCommands, SaveSettings) {
  struct Case {
    std::string name;
    std::optional<std::string> settings_before;
    json args;
    bool ok;
    std::string key_after;
    // settings.json afterwards, parsed; null: absent.
    json settings_after;
  };
  const Case cases[] = {
      {"no apiKey changes nothing", std::nullopt, json::object(), true, "env", nullptr},
      {"null apiKey changes nothing",
       R"({"api_key":"stored"})",
       {{"apiKey", nullptr}},
       true,
       "stored",
       {{"api_key", "stored"}}},
      {"empty text signs out", std::nullopt, {{"apiKey", ""}}, true, "", {{"api_key", ""}}},
      {"empty text over a stored key", R"({"api_key":"stored"})", {{"apiKey", ""}}, true, "", {{"api_key", ""}}},
      {"any text is taken as it is", std::nullopt, {{"apiKey", " x "}}, true, " x ", {{"api_key", " x "}}},
      {"control characters are stored escaped",
       std::nullopt,
       {{"apiKey",
         "a\x01"
         "b\nc"}},
       true,
       "a\x01"
       "b\nc",
       {{"api_key",
         "a\x01"
         "b\nc"}}},
      {"other settings are kept",
       R"({"theme":"dark","api_key":"old"})",
       {{"apiKey", "new"}},
       true,
       "new",
       {{"api_key", "new"}, {"theme", "dark"}}},
      {"an unreadable file is replaced", R"([1,2])", {{"apiKey", "new"}}, true, "new", {{"api_key", "new"}}},
      {"a number is an argument error", std::nullopt, {{"apiKey", 5}}, false, "env", nullptr},
      {"an object is an argument error",
       R"({"api_key":"stored"})",
       {{"apiKey", json::object()}},
       false,
       "stored",
       {{"api_key", "stored"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHarness h("env");
    if (c.settings_before) {
      fs::create_directories(h.data_dir());
      testing::write_file(h.data_dir() / "settings.json", *c.settings_before);
    }
    h.setup();
    const ipc::Answer a = h.call("save_settings", c.args);
    EXPECT_EQ(a.ok, c.ok) << a.json_or_error;
    if (c.ok) {
      EXPECT_EQ(a.json_or_error, "null");
    } else {
      EXPECT_THAT(a.json_or_error, HasSubstr("`apiKey`"));
    }
    EXPECT_EQ(testing::key_in_memory(h), c.key_after);
    EXPECT_EQ(h.call("get_settings").json_or_error,
              c.key_after.empty() ? R"({"has_key":false})" : R"({"has_key":true})");
    const auto text = testing::settings_text(h);
    if (c.settings_after.is_null()) {
      EXPECT_FALSE(text.has_value());
    } else {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(json::parse(*text), c.settings_after);
      const bool written = c.args.contains("apiKey") && c.args["apiKey"].is_string();
      if (written) {
        // Written files are private and in the store's pretty layout; an
        // untouched one stays as it was.
        EXPECT_EQ(testing::file_mode(h.data_dir() / "settings.json"), 0600u);
        if (c.settings_after.size() == 1) {
          EXPECT_EQ(*text, testing::settings_with_key(c.key_after));
        }
      } else {
        EXPECT_EQ(*text, *c.settings_before);
      }
    }
  }
}

// settings.json as a directory cannot be replaced by a file, also for root.
// The writers answer as on success and the new key holds in memory.
TEST(KeyCommands, UnwritableSettingsIsNotReported) {
  StandIn service(Service::kAnswer, {200, "application/json", R"({"token":"tok-dir","user":{"id":1}})"});
  struct Case {
    std::string command;
    json args;
    std::string answer;
    std::string key_after;
  };
  const Case cases[] = {
      {"save_settings", {{"apiKey", "typed"}}, "null", "typed"},
      {"save_settings", {{"apiKey", ""}}, "null", ""},
      {"auth_login", {{"email", "e"}, {"password", "p"}}, R"({"success":true,"user":{"id":1}})", "tok-dir"},
      {"auth_register",
       {{"email", "e"}, {"password", "p"}, {"displayName", "d"}},
       R"({"success":true,"user":{"id":1}})",
       "tok-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    CoreHarness h(HarnessOptions{.api_key = "env", .remote_service = service.options(10s)});
    fs::create_directories(h.data_dir() / "settings.json");
    testing::write_file(h.data_dir() / "settings.json" / "inside", "untouched");
    h.setup();
    const ipc::Answer a = h.call(c.command, c.args);
    ASSERT_TRUE(a.ok) << a.json_or_error;
    EXPECT_EQ(a.json_or_error, c.answer);
    EXPECT_EQ(testing::key_in_memory(h), c.key_after);
    EXPECT_TRUE(fs::is_directory(h.data_dir() / "settings.json"));
    EXPECT_EQ(testing::read_file(h.data_dir() / "settings.json" / "inside"), "untouched");
    // No half-written file is left behind next to it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(h.data_dir())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"conversations", "settings.json"}));
  }
}

// Without a store (before the setup step) the key still changes and the
// settings write is skipped without an error.
TEST(KeyCommands, NoStoreSkipsTheFile) {
  StandIn service(Service::kAnswer, {200, "application/json", R"({"token":"tok-nostore"})"});
  CoreHarness h(HarnessOptions{.api_key = "env", .remote_service = service.options(10s)});
  EXPECT_EQ(h.call("save_settings", {{"apiKey", "typed"}}).json_or_error, "null");
  EXPECT_EQ(testing::key_in_memory(h), "typed");
  EXPECT_EQ(h.call("auth_login", {{"email", "e"}, {"password", "p"}}).json_or_error, R"({"success":true,"user":null})");
  EXPECT_EQ(testing::key_in_memory(h), "tok-nostore");
  EXPECT_FALSE(fs::exists(h.data_dir()));
}

template <class T>
void poison(Guarded<T>& guarded) {
  try {
    auto held = guarded.lock();
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

TEST(KeyCommands, PoisonedKeyLock) {
  StandIn service(Service::kAnswer, {200, "application/json", R"({"token":"tok-p"})"});
  const std::string poisoned = "poisoned lock: another task failed inside";
  struct Case {
    std::string command;
    json args;
    bool sends;  // whether the request goes out before the key is needed
  };
  const Case cases[] = {
      {"get_settings", json::object(), false},
      {"get_api_key", json::object(), false},
      {"save_settings", {{"apiKey", "x"}}, false},
      {"test_api_connection", json::object(), false},
      {"auth_login", {{"email", "e"}, {"password", "p"}}, true},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    CoreHarness h(HarnessOptions{.api_key = "env", .remote_service = service.options(10s)});
    h.setup();
    poison(h.state().current_api_key);
    const ipc::Answer a = h.call(c.command, c.args);
    EXPECT_FALSE(a.ok) << a.json_or_error;
    EXPECT_EQ(a.json_or_error, poisoned);
    // The key's lock comes before the store's: settings.json is not written.
    EXPECT_FALSE(fs::exists(h.data_dir() / "settings.json"));
    if (c.sends) ++sent;
    EXPECT_EQ(service.received().size(), sent);
  }
}

TEST(KeyCommands, PoisonedStoreLockAfterTheKeyChanged) {
  StandIn service(Service::kAnswer, {200, "application/json", R"({"token":"tok-p"})"});
  const std::string poisoned = "poisoned lock: another task failed inside";
  struct Case {
    std::string command;
    json args;
    std::string key_after;
  };
  const Case cases[] = {
      {"save_settings", {{"apiKey", "x"}}, "x"},
      {"auth_login", {{"email", "e"}, {"password", "p"}}, "tok-p"},
      {"auth_register", {{"email", "e"}, {"password", "p"}, {"displayName", "d"}}, "tok-p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    CoreHarness h(HarnessOptions{.api_key = "env", .remote_service = service.options(10s)});
    h.setup();
    poison(h.state().store);
    const ipc::Answer a = h.call(c.command, c.args);
    EXPECT_EQ(a.json_or_error, poisoned);
    // The key is set first, under its own lock, and released before the
    // store's lock is tried.
    EXPECT_EQ(testing::key_in_memory(h), c.key_after);
    EXPECT_FALSE(fs::exists(h.data_dir() / "settings.json"));
    // The reading commands never touch the store.
    EXPECT_EQ(h.call("get_settings").json_or_error, R"({"has_key":true})");
  }
}

// A restart: a new application on the same data directory, with the same or
// another key in the environment.
TEST(KeyCommands, RestartRules) {
  testing::TempDir root;
  const fs::path data_dir = root / "com.tarnwick.zelka-desktop";
  StandIn service(Service::kAnswer, {200, "application/json", R"({"token":"tok-signed-in"})"});
  auto start = [&](std::string env_key) {
    auto h = std::make_unique<CoreHarness>(
        HarnessOptions{.api_key = std::move(env_key), .data_dir = data_dir, .remote_service = service.options(10s)});
    h->setup();
    return h;
  };

  {  // First start: nothing stored, the environment's key is in force.
    auto h = start("env-key");
    EXPECT_EQ(testing::key_in_memory(*h), "env-key");
    ASSERT_TRUE(h->call("auth_login", {{"email", "e"}, {"password", "p"}}).ok);
    EXPECT_EQ(testing::key_in_memory(*h), "tok-signed-in");
  }
  {  // A stored token wins over the environment.
    auto h = start("env-key");
    EXPECT_EQ(testing::key_in_memory(*h), "tok-signed-in");
    // Sign-out stores the empty key.
    EXPECT_EQ(h->call("save_settings", {{"apiKey", ""}}).json_or_error, "null");
    EXPECT_EQ(h->call("get_settings").json_or_error, R"({"has_key":false})");
    EXPECT_EQ(testing::read_file(data_dir / "settings.json"), testing::settings_with_key(""));
  }
  {  // After the sign-out the environment's key holds again.
    auto h = start("env-key");
    EXPECT_EQ(testing::key_in_memory(*h), "env-key");
    EXPECT_EQ(h->call("get_settings").json_or_error, R"({"has_key":true})");
  }
  {  // Without one in the environment the user is signed out.
    auto h = start("");
    EXPECT_EQ(h->call("get_settings").json_or_error, R"({"has_key":false})");
    // Signing up stores its token like a sign-in.
    ASSERT_TRUE(h->call("auth_register", {{"email", "e"}, {"password", "p"}, {"displayName", "d"}}).ok);
  }
  {
    auto h = start("other-env-key");
    EXPECT_EQ(testing::key_in_memory(*h), "tok-signed-in");
  }
}

}  // namespace
}  // namespace zelka
