// Runs every account command, on its good and bad paths, with a key, a token
// and a password that are easy to recognise, and looks for them wherever the
// program writes: standard error and output, the error texts, and every file
// under the home and data directories other than settings.json.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "account_fixture.h"
#include "app_core/startup.h"

namespace zelka {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::CoreHarness;
using testing::HarnessOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Service;
using testing::StandIn;
namespace fs = std::filesystem;

// Every secret carries this mark; finding it anywhere it should not be is a leak.
constexpr std::string_view kMark = "QX7LEAKMARK";
const std::string kKey = "sk-QX7LEAKMARK-key";
const std::string kToken = "tok-QX7LEAKMARK-token";
const std::string kPassword = "pw-QX7LEAKMARK-password";
const std::string kBadKey = "sk-QX7LEAKMARK\r\nX-QX7LEAKMARK: injected";

class EnvironmentUnderTemp {
 public:
  explicit EnvironmentUnderTemp(const fs::path& root) {
    save("HOME");
    save("XDG_DATA_HOME");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
    fs::create_directories(root / "home" / ".local" / "share");
  }
  ~EnvironmentUnderTemp() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SecretsDoNotLeak, AnywhereButSettingsAndTheKeyAnswer) {
  testing::TempDir root;
  EnvironmentUnderTemp env(root.path());
  const fs::path data_dir = root / "home" / ".local" / "share" / "com.tarnwick.zelka-desktop";

  // One service per behaviour; none of them echoes what it is sent.
  StandIn accepts(Service::kAnswer, {200, "application/json", R"({"token":")" + kToken + R"(","user":{"id":1}})"});
  StandIn refuses(Service::kAnswer, {401, "application/json", R"({"error":"Invalid credentials"})"});
  StandIn html(Service::kAnswer, {500, "text/html", "<html>error</html>"});
  StandIn silent(Service::kNeverAnswers, {});
  StandIn closes(Service::kCloses, {});
  StandIn nobody(Service::kRefuses, {});
  StandIn broken_client(Service::kBadClient, {});
  StandIn* const services[] = {&accepts, &refuses, &html, &silent, &closes, &nobody, &broken_client};

  struct Step {
    std::string command;
    json args;
  };
  const json login = {{"email", "ana@example.com"}, {"password", kPassword}};
  const json registration = {{"email", "ana@example.com"}, {"password", kPassword}, {"displayName", "Ana"}};

  std::vector<std::string> answers;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  for (StandIn* service : services) {
    // The key from the environment and from settings.json on every start.
    auto h = std::make_unique<CoreHarness>(
        HarnessOptions{.api_key = kKey, .data_dir = data_dir, .remote_service = service->options(1s)});
    if (auto done = setup_app(h->app()); !done) answers.push_back("setup: " + done.error());
    const Step steps[] = {
        {"get_settings", json::object()},
        {"save_settings", {{"apiKey", kKey}}},
        {"test_api_connection", json::object()},
        {"auth_login", login},
        {"auth_register", registration},
        {"test_api_connection", json::object()},  // with the token, when one came
        {"save_settings", {{"apiKey", kBadKey}}},
        {"test_api_connection", json::object()},  // refused before sending
        {"save_settings", {{"apiKey", kKey}}},
        {"get_settings", json::object()},
    };
    for (const Step& step : steps) {
      const ipc::Answer a = h->call(step.command, step.args);
      answers.push_back(step.command + (a.ok ? " ok " : " err ") + a.json_or_error);
    }
    // The key's own command is the one place where it is meant to come out.
    const ipc::Answer key = h->call("get_api_key");
    EXPECT_EQ(key.json_or_error, json(kKey).dump());
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(err, Not(HasSubstr(kMark))) << err;
  EXPECT_THAT(out, Not(HasSubstr(kMark))) << out;
  for (const std::string& a : answers) EXPECT_THAT(a, Not(HasSubstr(kMark))) << a;

  // Every path was taken: an accepted sign-in, refusals, no answer, no client.
  const auto has = [&](std::string_view part) {
    return std::any_of(answers.begin(), answers.end(), [&](const std::string& a) { return a.find(part) != a.npos; });
  };
  EXPECT_TRUE(has(R"(auth_login ok {"success":true,"user":{"id":1}})"));
  EXPECT_TRUE(has(R"("error":"Invalid credentials")"));
  EXPECT_TRUE(has("auth_login err Login request failed: "));
  EXPECT_TRUE(has("auth_register err Registration request failed: "));
  EXPECT_TRUE(has("auth_login err HTTP client build failed: "));
  EXPECT_TRUE(has(R"(test_api_connection ok {"status":200,"success":true})"));
  EXPECT_TRUE(has("the request was not sent"));

  // settings.json is the one file that may hold the key, and only its owner
  // can read it.
  const fs::path settings = data_dir / "settings.json";
  ASSERT_TRUE(fs::is_regular_file(settings));
  EXPECT_EQ(testing::file_mode(settings), 0600u);
  EXPECT_EQ(testing::read_file(settings), testing::settings_with_key(kKey));
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (!entry.is_regular_file() || entry.path() == settings) continue;
    EXPECT_THAT(testing::read_file(entry.path()), Not(HasSubstr(kMark))) << entry.path();
    EXPECT_THAT(entry.path().string(), Not(HasSubstr(kMark)));
  }

  // Nothing carrying the secrets reached a service but where it belongs: the
  // password in the account bodies, the key only in the probe's header.
  for (StandIn* service : services) {
    for (const auto& r : service->received()) {
      if (r.path == "/v1/chat/completions") {
        EXPECT_THAT(r.body, Not(HasSubstr(kMark)));
        EXPECT_THAT(r.authorization, HasSubstr(kMark));
      } else {
        EXPECT_FALSE(r.has_authorization);
        EXPECT_THAT(r.body, HasSubstr(kPassword));
        EXPECT_THAT(r.body, Not(HasSubstr(kKey)));
      }
    }
  }
}

}  // namespace
}  // namespace zelka
