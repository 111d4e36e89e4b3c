// What goes over the wire to the remote service and how its answers are read.

#include <gtest/gtest.h>

#include <string>

#include "account/account.h"

namespace zelka::account {
namespace {

using nlohmann::json;

TEST(AccountWire, AccountBase) {
  struct Case {
    std::string api_base;
    std::string account_base;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com"},
      {"https://api.example.com/v1/v1", "https://api.example.com"},
      {"https://api.example.com/v1/v1/v1", "https://api.example.com"},
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/v2", "https://api.example.com/v2"},
      {"https://api.example.com/v1/", "https://api.example.com/v1/"},
      {"https://api.example.com/V1", "https://api.example.com/V1"},
      {"https://api.example.com/xv1", "https://api.example.com/xv1"},
      {"/v1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(account_base_url(c.api_base), c.account_base) << c.api_base;
  // The built-in addresses keep their documented relation.
  EXPECT_EQ(account_base_url(zelka::api_base_url), zelka::download_base_url());
  // Default options point at the built-in base and allow 15 seconds in total.
  EXPECT_EQ(RemoteServiceOptions{}.api_base_url, zelka::api_base_url);
  EXPECT_EQ(RemoteServiceOptions{}.total_timeout, std::chrono::seconds(15));
}

TEST(AccountWire, RequestBodies) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {sign_in_body("a@b.c", "pw"), R"({"email":"a@b.c","password":"pw"})"},
      {sign_in_body("", ""), R"({"email":"","password":""})"},
      {sign_in_body("a\"b", "c\\d/e"), R"({"email":"a\"b","password":"c\\d/e"})"},
      {sign_in_body("\x01\t\n", "\xC3\xA9\xE2\x82\xAC"),
       "{\"email\":\"\\u0001\\t\\n\",\"password\":\"\xC3\xA9\xE2\x82\xAC\"}"},
      {sign_up_body("Ana", "a@b.c", "pw"), R"({"display_name":"Ana","email":"a@b.c","password":"pw"})"},
      {sign_up_body("", "", ""), R"({"display_name":"","email":"","password":""})"},
      {probe_body("m-1"),
       R"({"max_tokens":5,"messages":[{"content":"Hello, respond with just 'OK'.","role":"user"}],"model":"m-1"})"},
      {probe_body(""),
       R"({"max_tokens":5,"messages":[{"content":"Hello, respond with just 'OK'.","role":"user"}],"model":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// parse_answer_json accepts exactly one JSON value, with optional whitespace around it. For
// anything else it returns null: empty text, HTML, trailing text or a second value, a trailing
// comma, single quotes, an invalid UTF-8 byte, a byte order mark or a comment. Duplicate keys keep
// the last value, and a literal null parses to the same null as a failure.
TEST(AccountWire, AnswerBodiesAsJson) {
  struct Case {
    std::string body;
    json expected;
  };
  const Case cases[] = {
      {R"({"token":"t"})", json{{"token", "t"}}},
      {" \n\t{\"a\":1}\r\n ", json{{"a", 1}}},
      {R"({"a":1,"a":2})", json{{"a", 2}}},
      {"[1,2]", json::array({1, 2})},
      {"\"text\"", json("text")},
      {"42", json(42)},
      {"null", json(nullptr)},
      {"", json(nullptr)},
      {"<html></html>", json(nullptr)},
      {R"({"token":"t"} trailing)", json(nullptr)},
      {R"({"token":"t"}{})", json(nullptr)},
      {R"({"token":"t",})", json(nullptr)},
      {R"({"token":'t'})", json(nullptr)},
      {"{\"token\":\"\xFF\"}", json(nullptr)},
      {"\xEF\xBB\xBF{\"token\":\"t\"}", json(nullptr)},
      {"{\"token\":\"t\"} // note", json(nullptr)},
      {std::string(kMaxAnswerDepth, '[') + std::string(kMaxAnswerDepth, ']'),
       json::parse(std::string(kMaxAnswerDepth, '[') + std::string(kMaxAnswerDepth, ']'))},
      {std::string(kMaxAnswerDepth + 1, '[') + std::string(kMaxAnswerDepth + 1, ']'), json(nullptr)},
      {std::string(1'000'000, '{'), json(nullptr)},
      // Brackets inside strings are text, not nesting.
      {R"({"s":")" + std::string(1000, '[') + R"(\"]"})", json{{"s", std::string(1000, '[') + "\"]"}}},
  };
  // Nesting up to kMaxAnswerDepth parses, one level more gives null, and a million unclosed braces
  // also give null. Brackets inside a string are text and do not count toward the depth.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_answer_json(c.body), c.expected) << c.body.substr(0, 60);
  }
}

// token() is set only for a 2xx status whose body holds a string token, even an empty one. A
// number token or a body that is not an object gives none. answer() reports success with the user,
// keys sorted, or null. Otherwise it reports the status and copies a string error from the body,
// falling back to Login failed or Registration failed by action.
TEST(AccountWire, RepliesToAnswers) {
  struct Case {
    int status;
    std::string body;
    // Chooses the fallback error text when the body has no string error.
    AccountAction action;
    std::optional<std::string> token;
    std::string answer;
  };
  const Case cases[] = {
      {200, R"({"token":"t","user":{"b":1,"a":2}})", AccountAction::kSignIn, "t",
       R"({"success":true,"user":{"a":2,"b":1}})"},
      {299, R"({"token":""})", AccountAction::kSignUp, "", R"({"success":true,"user":null})"},
      {200, R"({"token":1,"user":null})", AccountAction::kSignIn, std::nullopt, R"({"success":true,"user":null})"},
      {200, R"("token")", AccountAction::kSignIn, std::nullopt, R"({"success":true,"user":null})"},
      {199, R"({"token":"t"})", AccountAction::kSignIn, std::nullopt,
       R"({"error":"Login failed","status":199,"success":false})"},
      {300, R"({"token":"t","error":"moved"})", AccountAction::kSignUp, std::nullopt,
       R"({"error":"moved","status":300,"success":false})"},
      {401, "", AccountAction::kSignUp, std::nullopt,
       R"({"error":"Registration failed","status":401,"success":false})"},
      {401, R"({"error":null})", AccountAction::kSignIn, std::nullopt,
       R"({"error":"Login failed","status":401,"success":false})"},
      {500, R"(["error"])", AccountAction::kSignIn, std::nullopt,
       R"({"error":"Login failed","status":500,"success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const AccountReply reply{c.status, parse_answer_json(c.body)};
    EXPECT_EQ(reply.token(), c.token);
    // Compared as dumped text, so key order and the field set must match exactly. Statuses 199 and
    // 300 are failures even with a token in the body.
    EXPECT_EQ(reply.answer(c.action).dump(), c.answer);
  }
}

}  // namespace
}  // namespace zelka::account
