#pragma once
// The remote account service and the chat probe, as the account commands use
// them: one fresh client and exactly one POST per call, no retries, no lock
// held while the request runs (callers copy what they need first).
//
// Secrets: the key travels only in the probe's Authorization header and the
// password only in a request body. Neither is ever put into an error text or a
// log line; the HTTP client refuses a header value with a control character
// before anything is sent and never quotes header values in its errors.

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/remote_service.h"
#include "util/result.h"

namespace zelka::account {

// The whole exchange of one account or probe request: connecting, sending and
// reading the entire answer.
inline constexpr std::chrono::milliseconds kRemoteRequestTimeout{15'000};

// Where the remote service is and how long one exchange may take. The
// application always runs with the defaults (the build's addresses and 15 s);
// only a host that builds its own CoreApp (the tests) can pass others, so the
// page has no way to point the key at another server.
struct RemoteServiceOptions {
  std::string api_base_url{zelka::api_base_url};
  std::string probe_model_id{zelka::probe_model_id};
  std::chrono::milliseconds total_timeout = kRemoteRequestTimeout;
  // A PEM file trusted besides the system's roots, for a test service over
  // TLS. Empty in the application.
  std::filesystem::path extra_ca_file{};
};

enum class AccountAction { kSignIn, kSignUp };

// Keys of the service's answers and of the commands' answers, which pass
// "token" and "user" on and report "error", "status" and "success".
namespace answer_keys {
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kSuccess = "success";
}  // namespace answer_keys

// The account base: the API base with every trailing "/v1" cut off, computed
// afresh on every call.
std::string account_base_url(std::string_view api_base_url);

// The request bodies: compact JSON, keys in the order shown (which is also
// ascending byte order).
// {"email","password"}
std::string sign_in_body(std::string_view email, std::string_view password);
// {"display_name","email","password"}
std::string sign_up_body(std::string_view display_name, std::string_view email, std::string_view password);
// {"max_tokens":5,"messages":[{"content":...,"role":"user"}],"model":...}
std::string probe_body(std::string_view model_id);

// A body read as JSON the way the account answers are read: JSON null for
// anything that is not exactly one JSON value (surrounded by whitespace at
// most), including text nested deeper than kMaxAnswerDepth.
inline constexpr int kMaxAnswerDepth = 128;
nlohmann::json parse_answer_json(std::string_view bytes);

// What the service said to a sign-in or sign-up that got an answer.
struct AccountReply {
  int status = 0;
  nlohmann::json body;  // null when the body could not be read or parsed

  bool accepted() const;
  // The "token" text of an accepted answer (the empty text counts); none when
  // the answer was refused, is not an object or its "token" is not a text.
  std::optional<std::string> token() const;
  // The command's answer: {"success": true, "user": ...} on acceptance, else
  // {"error": ..., "status": ..., "success": false}.
  nlohmann::json answer(AccountAction action) const;
};

// Posts the sign-in or sign-up body to the account base. Errors:
// "HTTP client build failed: ..." and "Login request failed: ..." /
// "Registration request failed: ...", each followed by the client's
// description. Any status is a reply.
Result<AccountReply> post_account_request(const RemoteServiceOptions& service, AccountAction action, std::string body);

// Probes the chat-completion interface with the key and gives the command's
// answer: {"status", "success": true}, {"error", "status", "success": false}
// for a refusal (at most 300 bytes of its body), or {"error", "success": false}
// when no answer came. The only error is "HTTP client build failed: ...".
// An empty key is the caller's business ("Not signed in").
Result<nlohmann::json> probe_chat_completions(const RemoteServiceOptions& service, std::string_view key);

}  // namespace zelka::account
