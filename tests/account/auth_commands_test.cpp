// Sign-in and sign-up against a stand-in service on loopback: one row per kind
// of answer, each run for both commands, checking the answer, the key in
// memory, settings.json and what reached the service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "account_fixture.h"

namespace zelka {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::CoreHarness;
using testing::HarnessOptions;
using ::testing::HasSubstr;
using testing::Service;
using testing::StandIn;
using ::testing::StartsWith;

// The harness starts with this key; a row with no new key expects it unchanged afterwards.
constexpr const char* kEnvKey = "env-key";
constexpr const char* kEmail = "ana@example.com";
// Characters that the body's JSON must escape, and some that it must not.
constexpr const char* kPassword = "p\xC3\xA4\"ss/word\\\n";
// Its non-ASCII bytes must reach the service unescaped, as kActions shows.
constexpr const char* kDisplayName = "Ana \xC3\x96sterberg";

// Chooses which checks the switch in EveryKindOfAnswer applies to a row.
enum class Outcome {
  kAnswer,        // the command answers `expected`
  kRequestError,  // "Login request failed: " / "Registration request failed: " ...
  kBuildError,    // "HTTP client build failed: " ...
};

struct Row {
  std::string name;
  Service service;
  Answer answer;
  Outcome outcome;
  // The answer text, byte for byte; "$FAILED" stands for "Login failed" or
  // "Registration failed".
  std::string expected;
  // The key afterwards; none: unchanged, and settings.json never written.
  std::optional<std::string> new_key;
  // The client's total time limit. The stalling and never-answering rows use 1s, so they end
  // quickly.
  std::chrono::milliseconds limit = 10s;
};

// depth 3 gives [[[]]]; the table expects 100 levels to be read and 100000 to be refused and
// treated as not JSON.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::vector<Row>& rows() {
  // Taken together, the rows state the contract. A 200 or 201 answers success with the body's
  // user, or null. The token is stored only when it is a string, even an empty or blank one. Any
  // other status answers failure with that status, plus the body's error when it is a string, else
  // the command's failure text. A body that is not one whole JSON object counts as no body at all.
  // A transport failure becomes the command's error, not an answer.
  static const std::vector<Row> all = {
      {"token and user",
       Service::kAnswer,
       {200, "application/json", R"({"user":{"id":7,"email":"ana@example.com","name":"Ana"},"token":"tok-1"})"},
       Outcome::kAnswer,
       R"({"success":true,"user":{"email":"ana@example.com","id":7,"name":"Ana"}})",
       "tok-1"},
      {"201 with a token is accepted too",
       Service::kAnswer,
       {201, "application/json", R"({"token":"tok-201"})"},
       Outcome::kAnswer,
       R"({"success":true,"user":null})",
       "tok-201"},
      {"user of another JSON kind passes unchanged",
       Service::kAnswer,
       {200, "application/json", R"({"token":"tok-2","user":["a",1,true,null]})"},
       Outcome::kAnswer,
       R"({"success":true,"user":["a",1,true,null]})",
       "tok-2"},
      {"not JSON",
       Service::kAnswer,
       {200, "text/html", "<html><body>Welcome</body></html>"},
       Outcome::kAnswer,
       R"({"success":true,"user":null})",
       std::nullopt},
      {"JSON without token",
       Service::kAnswer,
       {200, "application/json", R"({"user":{"id":1}})"},
       Outcome::kAnswer,
       R"({"success":true,"user":{"id":1}})",
       std::nullopt},
      {"token that is a number",
       Service::kAnswer,
       {200, "application/json", R"({"token":42,"user":"u"})"},
       Outcome::kAnswer,
       R"({"success":true,"user":"u"})",
       std::nullopt},
      {"token that is null",
       Service::kAnswer,
       {200, "application/json", R"({"token":null})"},
       Outcome::kAnswer,
       R"({"success":true,"user":null})",
       std::nullopt},
      {"empty token signs out",
       Service::kAnswer,
       {200, "application/json", R"({"token":""})"},
       Outcome::kAnswer,
       R"({"success":true,"user":null})",
       ""},
      {"token of one blank",
       Service::kAnswer,
       {200, "application/json", R"({"token":" "})"},
       Outcome::kAnswer,
       R"({"success":true,"user":null})",
       " "},
      {"JSON array",
       Service::kAnswer,
       {200, "application/json", R"(["token","x"])"},
       Outcome::kAnswer,
       R"({"success":true,"user":null})",
       std::nullopt},
      {"JSON with trailing text",
       Service::kAnswer,
       {200, "application/json", R"({"token":"t"} x)"},
       Outcome::kAnswer,
       R"({"success":true,"user":null})",
       std::nullopt},
      {"empty body",
       Service::kAnswer,
       {200, "application/json", ""},
       Outcome::kAnswer,
       R"({"success":true,"user":null})",
       std::nullopt},
      {"deep but readable user",
       Service::kAnswer,
       {200, "application/json", R"({"token":"tok-deep","user":)" + nested_arrays(100) + "}"},
       Outcome::kAnswer,
       R"({"success":true,"user":)" + nested_arrays(100) + "}",
       "tok-deep"},
      {"nesting too deep to read counts as not JSON",
       Service::kAnswer,
       {200, "application/json", R"({"token":"tok-x","user":)" + nested_arrays(100000) + "}"},
       Outcome::kAnswer,
       R"({"success":true,"user":null})",
       std::nullopt},
      {"500 with an HTML page",
       Service::kAnswer,
       {500, "text/html", "<html><h1>Internal Server Error</h1></html>"},
       Outcome::kAnswer,
       R"({"error":"$FAILED","status":500,"success":false})",
       std::nullopt},
      {"401 with error",
       Service::kAnswer,
       {401, "application/json", R"({"error":"Invalid credentials"})"},
       Outcome::kAnswer,
       R"({"error":"Invalid credentials","status":401,"success":false})",
       std::nullopt},
      {"401 without error",
       Service::kAnswer,
       {401, "application/json", R"({"message":"nope"})"},
       Outcome::kAnswer,
       R"({"error":"$FAILED","status":401,"success":false})",
       std::nullopt},
      {"401 with an empty error",
       Service::kAnswer,
       {401, "application/json", R"({"error":""})"},
       Outcome::kAnswer,
       R"({"error":"","status":401,"success":false})",
       std::nullopt},
      {"401 with an error that is not a text",
       Service::kAnswer,
       {401, "application/json", R"({"error":{"m":1}})"},
       Outcome::kAnswer,
       R"({"error":"$FAILED","status":401,"success":false})",
       std::nullopt},
      {"409 with a token is still a refusal",
       Service::kAnswer,
       {409, "application/json", R"({"error":"Email already registered","token":"tok-no"})"},
       Outcome::kAnswer,
       R"({"error":"Email already registered","status":409,"success":false})",
       std::nullopt},
      {"body broken off after the head",
       Service::kBreaksBody,
       {200, "application/json", R"({"token":"tok-cut")"},
       Outcome::kAnswer,
       R"({"success":true,"user":null})",
       std::nullopt},
      {"refusal broken off after the head",
       Service::kBreaksBody,
       {403, "application/json", R"({"error":"x"})"},
       Outcome::kAnswer,
       R"({"error":"$FAILED","status":403,"success":false})",
       std::nullopt},
      {"body stalls past the limit",
       Service::kStallsBody,
       {},
       Outcome::kAnswer,
       R"({"success":true,"user":null})",
       std::nullopt,
       1s},
      {"never answers", Service::kNeverAnswers, {}, Outcome::kRequestError, "", std::nullopt, 1s},
      {"closes the connection", Service::kCloses, {}, Outcome::kRequestError, "", std::nullopt},
      {"nothing listens", Service::kRefuses, {}, Outcome::kRequestError, "", std::nullopt},
      {"client cannot be built",
       Service::kBadClient,
       {200, "application/json", R"({"token":"t"})"},
       Outcome::kBuildError,
       "",
       std::nullopt},
  };
  return all;
}

// One command under test: its IPC name, the path it must POST to, the prefixes of its failure
// texts, the arguments it is called with, and the exact compact body the service must receive.
struct Action {
  std::string command;
  std::string path;
  std::string failed;
  std::string request_failed;
  json args;
  std::string body;
};

// The expected bodies have their keys sorted, and displayName is sent as display_name. Quote,
// backslash and newline are escaped; the slash and the non-ASCII bytes pass unchanged.
const Action kActions[] = {
    {"auth_login", "/api/auth/login", "Login failed",
     "Login request failed: ", json{{"email", kEmail}, {"password", kPassword}},
     "{\"email\":\"ana@example.com\",\"password\":\"p\xC3\xA4\\\"ss/word\\\\\\n\"}"},
    {"auth_register", "/api/auth/register", "Registration failed",
     "Registration request failed: ", json{{"email", kEmail}, {"password", kPassword}, {"displayName", kDisplayName}},
     "{\"display_name\":\"Ana \xC3\x96sterberg\",\"email\":\"ana@example.com\",\"password\":\"p\xC3\xA4\\\"ss/"
     "word\\\\\\n\"}"},
};

// Replaces only the first "$FAILED", whose length is 7; for auth_login the text becomes "Login
// failed".
std::string substitute(std::string text, const std::string& failed) {
  if (const auto at = text.find("$FAILED"); at != std::string::npos) text.replace(at, 7, failed);
  return text;
}

TEST(AuthCommands, EveryKindOfAnswer) {
  for (const Action& action : kActions) {
    for (const Row& row : rows()) {
      SCOPED_TRACE(action.command + ", " + row.name + " (" + testing::service_name(row.service) + ")");
      StandIn service(row.service, row.answer);
      // kEnvKey is the key held before the command, which the rows without a new key expect to
      // survive.
      CoreHarness h(HarnessOptions{.api_key = kEnvKey, .remote_service = service.options(row.limit)});
      h.setup();

      const ipc::Answer a = h.call(action.command, action.args);
      switch (row.outcome) {
        case Outcome::kAnswer:
          ASSERT_TRUE(a.ok) << a.json_or_error;
          EXPECT_EQ(a.json_or_error, substitute(row.expected, action.failed));
          break;
        case Outcome::kRequestError:
          ASSERT_FALSE(a.ok) << a.json_or_error;
          EXPECT_THAT(a.json_or_error, StartsWith(action.request_failed));
          // The prefix alone would pass an empty description, so the text must also run past it.
          EXPECT_GT(a.json_or_error.size(), action.request_failed.size()) << "the client's description is missing";
          break;
        case Outcome::kBuildError:
          ASSERT_FALSE(a.ok) << a.json_or_error;
          EXPECT_THAT(a.json_or_error, StartsWith("HTTP client build failed: "));
          // The build error must name the missing CA file that options() set for this row.
          EXPECT_THAT(a.json_or_error, HasSubstr("zelka-test-ca.pem"));
          break;
      }

      // The key and the file move together, and only on an accepted token.
      EXPECT_EQ(testing::key_in_memory(h), row.new_key.value_or(kEnvKey));
      if (row.new_key) {
        EXPECT_EQ(testing::settings_text(h), testing::settings_with_key(*row.new_key));
        EXPECT_EQ(testing::file_mode(h.data_dir() / "settings.json"), 0600u);
      } else {
        EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "settings.json"));
      }
      const ipc::Answer settings = h.call("get_settings");
      // has_key is false only when the accepted token is empty; a one-blank token still counts as
      // a key.
      EXPECT_EQ(settings.json_or_error,
                row.new_key && row.new_key->empty() ? R"({"has_key":false})" : R"({"has_key":true})");

      // What the library server saw: one POST of the compact body.
      if (row.service == Service::kAnswer || row.service == Service::kNeverAnswers) {
        const auto got = service.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].path, action.path);
        EXPECT_EQ(got[0].content_type, "application/json");
        EXPECT_FALSE(got[0].has_authorization);
        EXPECT_EQ(got[0].body, action.body);
      }
      if (row.service == Service::kBadClient) {
        EXPECT_TRUE(service.received().empty());
      }
    }
  }
}

// The account endpoints hang off the API base with each trailing /v1 segment removed. /v1/v1 loses
// both, /api/v1 keeps /api, /v1x is not a /v1 segment and stays, and an empty suffix adds nothing.
TEST(AuthCommands, AccountBaseDropsEveryTrailingV1) {
  struct Case {
    std::string suffix;
    std::string login_path;
  };
  const Case cases[] = {
      {"/v1", "/api/auth/login"},      {"/v1/v1", "/api/auth/login"}, {"/api/v1", "/api/api/auth/login"},
      {"/v1x", "/v1x/api/auth/login"}, {"", "/api/auth/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    StandIn service(Service::kAnswer, {200, "application/json", R"({"token":"t"})"});
    // No api_key is given here; only the path that reached the service is checked.
    CoreHarness h(HarnessOptions{.remote_service = service.options(10s, c.suffix)});
    h.setup();
    ASSERT_TRUE(h.call("auth_login", {{"email", "e"}, {"password", "p"}}).ok);
    const auto got = service.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, c.login_path);
  }
}

// Each case lacks or mistypes one argument, with null and arrays counting as wrong types. The
// error must name that argument in backticks, nothing may reach the service, and the key stays
// kEnvKey.
TEST(AuthCommands, ArgumentsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string command;
    json args;
    std::string key;  // the argument the error must name
  };
  const Case cases[] = {
      {"auth_login", json::object(), "email"},
      {"auth_login", {{"email", "e"}}, "password"},
      {"auth_login", {{"email", nullptr}, {"password", "p"}}, "email"},
      {"auth_login", {{"email", "e"}, {"password", 5}}, "password"},
      {"auth_register", {{"email", "e"}, {"password", "p"}}, "displayName"},
      {"auth_register", {{"email", "e"}, {"password", "p"}, {"displayName", json::array()}}, "displayName"},
      {"auth_register", {{"password", "p"}, {"displayName", "d"}}, "email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    StandIn service(Service::kAnswer, {200, "application/json", R"({"token":"t"})"});
    CoreHarness h(HarnessOptions{.api_key = kEnvKey, .remote_service = service.options(10s)});
    h.setup();
    const ipc::Answer a = h.call(c.command, c.args);
    ASSERT_FALSE(a.ok);
    EXPECT_THAT(a.json_or_error, HasSubstr("`" + c.key + "`"));
    EXPECT_TRUE(service.received().empty());
    EXPECT_EQ(testing::key_in_memory(h), kEnvKey);
  }
}

// settings.json already holds another field at mode 0644. An accepted token must be merged into
// it, keeping theme, and leave the file at 0600.
TEST(AuthCommands, AcceptedTokenKeepsOtherSettings) {
  StandIn service(Service::kAnswer, {200, "application/json", R"({"token":"tok-new"})"});
  CoreHarness h(HarnessOptions{.remote_service = service.options(10s)});
  // The file is written before setup(), so the core starts with it present; its directory must be
  // created here for that.
  std::filesystem::create_directories(h.data_dir());
  testing::write_file(h.data_dir() / "settings.json", R"({"theme":"dark","api_key":"old"})");
  std::filesystem::permissions(h.data_dir() / "settings.json", std::filesystem::perms(0644));
  h.setup();
  ASSERT_TRUE(h.call("auth_login", {{"email", "e"}, {"password", "p"}}).ok);
  const json stored = json::parse(*testing::settings_text(h));
  // json equality ignores key order, so only the contents are compared here, not the pretty
  // layout.
  EXPECT_EQ(stored, (json{{"api_key", "tok-new"}, {"theme", "dark"}}));
  EXPECT_EQ(testing::file_mode(h.data_dir() / "settings.json"), 0600u);
}

}  // namespace
}  // namespace zelka
