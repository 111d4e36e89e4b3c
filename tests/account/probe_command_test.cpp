// test_api_connection against a stand-in chat interface on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "account_fixture.h"

namespace zelka {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::CaptureServer;
using testing::CoreHarness;
using testing::HarnessOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Service;
using testing::StandIn;
using ::testing::StartsWith;

// The exact body every probe in these tests must send, with the model test-model. The keys come
// out in alphabetical order, as nlohmann::json dumps its default objects, so max_tokens precedes
// messages and content precedes role.
constexpr const char* kProbeBody =
    R"({"max_tokens":5,"messages":[{"content":"Hello, respond with just 'OK'.","role":"user"}],"model":"test-model"})";

// Picks how a row's answer is checked. kExact compares the whole text. kNoAnswer checks only the
// shape of a failed answer, because the client's description of a network failure is not fixed
// here. kBuildError expects the command itself to fail.
enum class Outcome {
  kExact,      // the answer is `expected`, byte for byte
  kNoAnswer,   // {"error": <the client's description>, "success": false}
  kBuildError  // the command fails with "HTTP client build failed: "
};

struct Row {
  std::string name;
  std::string key;
  Service service;
  Answer answer;
  Outcome outcome;
  std::string expected;
  // Requests the library server must have seen (raw servers are not counted).
  std::size_t requests = 1;
  // Handed to service.options. The never-answering row lowers it to 1s and the stalling-body row
  // to 2s.
  std::chrono::milliseconds limit = 10s;
};

// Makes n copies of c; for example, ascii(3) is "aaa".
std::string ascii(std::size_t n, char c = 'a') { return std::string(n, c); }

// Built once through function-local statics and reused on every call. Refusal texts are cut to at
// most 300 bytes without splitting a UTF-8 character: 1000 ASCII bytes keep 300; 299 bytes plus a
// two-byte character would end at 301, so the character is dropped and 299 remain; 297 bytes plus
// a three-byte character end at exactly 300, so all of it stays.
const std::vector<Row>& rows() {
  // 299 ASCII bytes and then a two-byte character that spans the 300-byte mark.
  static const std::string spanning = ascii(299) + "\xC3\xA9" + ascii(10);
  // A three-byte character that ends exactly at 300 stays whole.
  static const std::string ending = ascii(297) + "\xE2\x82\xAC" + ascii(10);
  // A row's request count is 0 wherever nothing reaches the library server: the empty key, keys
  // holding a line break, NUL or escape character, the closed or refused connection, and the
  // client that cannot be built. The body-breaking and stalling services are raw servers and are
  // not counted. Success depends on the status alone, so a 2xx with a non-JSON, broken or stalled
  // body still succeeds, and a broken refusal body counts as empty. The charset named in the
  // content type is honoured, so the iso-8859-1 byte E9 comes back as UTF-8 C3 A9.
  static const std::vector<Row> all = {
      {"empty key sends nothing",
       "",
       Service::kAnswer,
       {},
       Outcome::kExact,
       R"({"error":"Not signed in","success":false})",
       0},
      {"accepted",
       "secret-1",
       Service::kAnswer,
       {200, "application/json", R"({"choices":[]})"},
       Outcome::kExact,
       R"({"status":200,"success":true})"},
      {"accepted with a body that is not JSON",
       "secret-1",
       Service::kAnswer,
       {202, "text/plain", "whatever"},
       Outcome::kExact,
       R"({"status":202,"success":true})"},
      {"accepted, body broken off unread",
       "secret-1",
       Service::kBreaksBody,
       {200, "application/json", "{\"cho"},
       Outcome::kExact,
       R"({"status":200,"success":true})",
       0},
      {"accepted, body stalls unread",
       "secret-1",
       Service::kStallsBody,
       {},
       Outcome::kExact,
       R"({"status":200,"success":true})",
       0,
       2s},
      {"401 with a short text",
       "secret-1",
       Service::kAnswer,
       {401, "text/plain", "Unauthorized"},
       Outcome::kExact,
       R"({"error":"Unauthorized","status":401,"success":false})"},
      {"401 with a JSON error",
       "secret-1",
       Service::kAnswer,
       {401, "application/json", R"({"error":"bad key"})"},
       Outcome::kExact,
       R"({"error":"{\"error\":\"bad key\"}","status":401,"success":false})"},
      {"500 with an HTML page",
       "secret-1",
       Service::kAnswer,
       {500, "text/html", "<html><h1>Oops</h1></html>"},
       Outcome::kExact,
       R"({"error":"<html><h1>Oops</h1></html>","status":500,"success":false})"},
      {"1000 ASCII bytes cut to 300",
       "secret-1",
       Service::kAnswer,
       {500, "text/plain", ascii(1000)},
       Outcome::kExact,
       R"({"error":")" + ascii(300) + R"(","status":500,"success":false})"},
      {"character spanning the cut is left out",
       "secret-1",
       Service::kAnswer,
       {502, "text/plain", spanning},
       Outcome::kExact,
       R"({"error":")" + ascii(299) + R"(","status":502,"success":false})"},
      {"character ending at the cut stays",
       "secret-1",
       Service::kAnswer,
       {502, "text/plain", ending},
       Outcome::kExact,
       R"({"error":")" + ascii(297) + "\xE2\x82\xAC" + R"(","status":502,"success":false})"},
      {"body in the charset it names",
       "secret-1",
       Service::kAnswer,
       {403, "text/plain; charset=iso-8859-1", "caf\xE9"},
       Outcome::kExact,
       "{\"error\":\"caf\xC3\xA9\",\"status\":403,\"success\":false}"},
      {"empty refusal",
       "secret-1",
       Service::kAnswer,
       {404, "text/plain", ""},
       Outcome::kExact,
       R"({"error":"","status":404,"success":false})"},
      {"refusal broken off counts as empty",
       "secret-1",
       Service::kBreaksBody,
       {500, "text/plain", "partial"},
       Outcome::kExact,
       R"({"error":"","status":500,"success":false})",
       0},
      {"key of one blank counts as signed in",
       " ",
       Service::kAnswer,
       {200, "application/json", "{}"},
       Outcome::kExact,
       R"({"status":200,"success":true})"},
      {"never answers", "secret-1", Service::kNeverAnswers, {}, Outcome::kNoAnswer, "", 1, 1s},
      {"closes the connection", "secret-1", Service::kCloses, {}, Outcome::kNoAnswer, "", 0},
      {"nothing listens", "secret-1", Service::kRefuses, {}, Outcome::kNoAnswer, "", 0},
      {"line break in the key",
       "secret\r\nX-Injected: yes",
       Service::kAnswer,
       {200, "application/json", "{}"},
       Outcome::kNoAnswer,
       "",
       0},
      {"NUL in the key",
       std::string("secret\0tail", 11),
       Service::kAnswer,
       {200, "application/json", "{}"},
       Outcome::kNoAnswer,
       "",
       0},
      {"escape character in the key",
       "secret\x1b[0m",
       Service::kAnswer,
       {200, "application/json", "{}"},
       Outcome::kNoAnswer,
       "",
       0},
      {"client cannot be built",
       "secret-1",
       Service::kBadClient,
       {200, "application/json", "{}"},
       Outcome::kBuildError,
       "",
       0},
  };
  return all;
}

TEST(ProbeCommand, EveryKindOfAnswer) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name + " (" + testing::service_name(row.service) + ")");
    StandIn service(row.service, row.answer);
    CoreHarness h(HarnessOptions{.api_key = row.key, .remote_service = service.options(row.limit)});
    h.setup();

    const ipc::Answer a = h.call("test_api_connection");
    switch (row.outcome) {
      case Outcome::kExact:
        ASSERT_TRUE(a.ok) << a.json_or_error;
        EXPECT_EQ(a.json_or_error, row.expected);
        break;
      // The description comes from the HTTP client and is not pinned, so only the shape is
      // checked: exactly the two fields error and success, a non-empty error text, and error
      // coming first in the text.
      case Outcome::kNoAnswer: {
        ASSERT_TRUE(a.ok) << a.json_or_error;
        const json answer = json::parse(a.json_or_error);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer.size(), 2u) << a.json_or_error;
        ASSERT_TRUE(answer["error"].is_string());
        EXPECT_FALSE(answer["error"].get<std::string>().empty());
        EXPECT_EQ(answer["success"], false);
        EXPECT_THAT(a.json_or_error, StartsWith(R"({"error":")"));
        break;
      }
      // Here the command itself fails, with a.ok false, instead of answering with success false.
      case Outcome::kBuildError:
        ASSERT_FALSE(a.ok) << a.json_or_error;
        EXPECT_THAT(a.json_or_error, StartsWith("HTTP client build failed: "));
        break;
    }
    // The key never shows in the answer, whatever went wrong.
    if (!row.key.empty() && row.key != " ") {
      // Every other row's key contains secret, so this check stands for the key. The empty and
      // single-blank keys hold no such text and are skipped.
      EXPECT_THAT(a.json_or_error, Not(HasSubstr("secret")));
    }
    // The header name injected by the line-break row must not come back either.
    EXPECT_THAT(a.json_or_error, Not(HasSubstr("X-Injected")));

    // The probe reads the key and changes nothing.
    EXPECT_EQ(testing::key_in_memory(h), row.key);
    // Whatever happened, the probe never creates settings.json.
    EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "settings.json"));

    const auto got = service.received();
    // The never-answering service does receive its single request before the time runs out, so
    // that row counts 1.
    ASSERT_EQ(got.size(), row.requests);
    for (const auto& r : got) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.path, "/v1/chat/completions");
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_TRUE(r.has_authorization);
      // The library server trims the blank at the end of a line; the exact
      // bytes are checked in KeyOfOneBlankIsSentAsIs.
      if (row.key != " ") {
        // Bearer, one space, then the key byte for byte.
        EXPECT_EQ(r.authorization, "Bearer " + row.key);
      }
      EXPECT_EQ(r.body, kProbeBody);
    }
  }
}

TEST(ProbeCommand, HeadersGoOutInOrderAndTheBlankKeyAsIs) {
  CaptureServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  // The options are built by hand, pointing at /v1 on the capture server with the model
  // test-model, so the body must equal kProbeBody.
  account::RemoteServiceOptions options;
  options.api_base_url = server.url("/v1");
  options.probe_model_id = "test-model";
  options.total_timeout = 10s;
  CoreHarness h(HarnessOptions{.api_key = " ", .remote_service = options});
  h.setup();
  // A single blank counts as a key, both for get_settings and for the probe.
  EXPECT_EQ(h.call("get_settings").json_or_error, R"({"has_key":true})");
  EXPECT_EQ(h.call("test_api_connection").json_or_error, R"({"status":200,"success":true})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  EXPECT_THAT(r, StartsWith("POST /v1/chat/completions HTTP/1.1\r\n"));
  // With the key " " the header line reads Bearer followed by two spaces. The library server in
  // EveryKindOfAnswer would trim the second one, but the raw capture keeps it.
  const auto auth = r.find("\r\nAuthorization: Bearer  \r\n");
  const auto type = r.find("\r\nContent-Type: application/json\r\n");
  ASSERT_NE(auth, std::string::npos) << r;
  ASSERT_NE(type, std::string::npos) << r;
  // The order is compared by position in the raw request text.
  EXPECT_LT(auth, type) << "Authorization goes before Content-Type";
  // Everything after the blank line that ends the headers is the body.
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), kProbeBody);
}

// The probe appends /chat/completions to the API base as it is, so /v1/v1 stays doubled.
// account_base_url, by contrast, strips every trailing /v1.
TEST(ProbeCommand, UsesTheApiBaseUntrimmed) {
  for (const std::string suffix : {"/v1", "/v1/v1"}) {
    SCOPED_TRACE(suffix);
    StandIn service(Service::kAnswer, {200, "application/json", "{}"});
    CoreHarness h(HarnessOptions{.api_key = "k", .remote_service = service.options(10s, suffix)});
    h.setup();
    EXPECT_EQ(h.call("test_api_connection").json_or_error, R"({"status":200,"success":true})");
    const auto got = service.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, suffix + "/chat/completions");
  }
}

// Each of the three calls reaches the service: three identical refusals arrive and three requests
// are received.
TEST(ProbeCommand, FreshClientAndOneRequestPerCall) {
  StandIn service(Service::kAnswer, {401, "text/plain", "no"});
  CoreHarness h(HarnessOptions{.api_key = "k", .remote_service = service.options(10s)});
  h.setup();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.call("test_api_connection").json_or_error, R"({"error":"no","status":401,"success":false})");
  }
  EXPECT_EQ(service.received().size(), 3u);
}

}  // namespace
}  // namespace zelka
