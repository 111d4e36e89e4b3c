#include "account/account.h"

#include <fmt/format.h>

#include <utility>

#include "net/http_client.h"
#include "net/http_text.h"
#include "store/json_text.h"

namespace zelka::account {

using net::body_excerpt;
using net::ClientOptions;
using net::HttpClient;
using net::is_success;
using net::Method;
using net::Request;
using net::ResponseStream;

namespace {

constexpr std::string_view kLoginPath = "/api/auth/login";
constexpr std::string_view kRegisterPath = "/api/auth/register";
constexpr std::string_view kChatCompletionsPath = "/chat/completions";

constexpr std::string_view kClientBuildFailed = "HTTP client build failed: ";
constexpr std::string_view kLoginRequestFailed = "Login request failed: ";
constexpr std::string_view kRegistrationRequestFailed = "Registration request failed: ";
constexpr std::string_view kLoginFailed = "Login failed";
constexpr std::string_view kRegistrationFailed = "Registration failed";

constexpr std::string_view kProbePrompt = "Hello, respond with just 'OK'.";
constexpr int kProbeMaxTokens = 5;

// Keys of the request bodies and of the answers.
constexpr std::string_view kEmail = "email";
constexpr std::string_view kPassword = "password";
constexpr std::string_view kDisplayName = "display_name";
constexpr std::string_view kMaxTokens = "max_tokens";
constexpr std::string_view kMessages = "messages";
constexpr std::string_view kContent = "content";
constexpr std::string_view kRole = "role";
constexpr std::string_view kModel = "model";
using namespace answer_keys;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Compact, non-ASCII as it stands; the texts come from the page's JSON and are
// valid UTF-8, so nothing is replaced in practice.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<HttpClient> build_client(const RemoteServiceOptions& service) {
  ClientOptions options;
  options.total_timeout = service.total_timeout;
  // The total limit bounds connecting as well; a connect limit above it
  // would never be the one that fires.
  if (options.connect_timeout > service.total_timeout) options.connect_timeout = service.total_timeout;
  options.extra_ca_file = service.extra_ca_file;
  auto client = HttpClient::create(std::move(options));
  if (!client) return make_error(fmt::format("{}{}", kClientBuildFailed, client.error()));
  return client;
}

// The whole body, or an error when it broke off or is larger than the
// client's limit. An answer that large is nothing the service sends.
Result<std::string> read_whole_body(ResponseStream& stream, std::size_t max_bytes) {
  auto body = stream.read_up_to(max_bytes + 1);
  if (!body) return body;
  if (body->size() > max_bytes) return make_error("the response body is too large");
  return body;
}

}  // namespace

std::string account_base_url(std::string_view api_base_url) { return strip_v1_suffix(api_base_url); }

std::string sign_in_body(std::string_view email, std::string_view password) {
  nlohmann::ordered_json body;
  body[kEmail] = email;
  body[kPassword] = password;
  return compact(body);
}

std::string sign_up_body(std::string_view display_name, std::string_view email, std::string_view password) {
  nlohmann::ordered_json body;
  body[kDisplayName] = display_name;
  body[kEmail] = email;
  body[kPassword] = password;
  return compact(body);
}

std::string probe_body(std::string_view model_id) {
  nlohmann::ordered_json message;
  message[kContent] = kProbePrompt;
  message[kRole] = "user";
  nlohmann::ordered_json body;
  body[kMaxTokens] = kProbeMaxTokens;
  body[kMessages] = nlohmann::ordered_json::array({message});
  body[kModel] = model_id;
  return compact(body);
}

nlohmann::json parse_answer_json(std::string_view bytes) {
  // A byte-order mark is not JSON; the strict reading treats it as such.
  if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) return nullptr;
  // A hostile answer of a million brackets is refused before it is read.
  if (json_text::nesting_depth(bytes) > static_cast<std::size_t>(kMaxAnswerDepth)) return nullptr;
  nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  return value;
}

bool AccountReply::accepted() const { return is_success(status); }

std::optional<std::string> AccountReply::token() const {
  if (!accepted() || !body.is_object()) return std::nullopt;
  const auto it = body.find(kToken);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::json AccountReply::answer(AccountAction action) const {
  nlohmann::json out = nlohmann::json::object();
  if (accepted()) {
    nlohmann::json user = nullptr;
    if (body.is_object()) {
      if (const auto it = body.find(kUser); it != body.end()) user = *it;
    }
    out[kSuccess] = true;
    out[kUser] = std::move(user);
    return out;
  }
  std::string error(action == AccountAction::kSignIn ? kLoginFailed : kRegistrationFailed);
  if (body.is_object()) {
    if (const auto it = body.find(kError); it != body.end() && it->is_string()) error = it->get<std::string>();
  }
  out[kError] = std::move(error);
  out[kStatus] = status;
  out[kSuccess] = false;
  return out;
}

Result<AccountReply> post_account_request(const RemoteServiceOptions& service, AccountAction action, std::string body) {
  const bool sign_in = action == AccountAction::kSignIn;
  const std::string url =
      fmt::format("{}{}", account_base_url(service.api_base_url), sign_in ? kLoginPath : kRegisterPath);
  ZELKA_TRY(auto client, build_client(service));

  Request request;
  request.method = Method::kPost;
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  auto stream = client.open(request);
  if (!stream) {
    return make_error(fmt::format("{}{}", sign_in ? kLoginRequestFailed : kRegistrationRequestFailed, stream.error()));
  }

  AccountReply reply;
  reply.status = stream->head().status;
  // The body is read whatever the status; one that breaks off, overruns the
  // time limit or is not JSON is taken as null rather than as a failure.
  auto text = read_whole_body(*stream, client.options().max_body_bytes);
  reply.body = text ? parse_answer_json(*text) : nlohmann::json(nullptr);
  return reply;
}

Result<nlohmann::json> probe_chat_completions(const RemoteServiceOptions& service, std::string_view key) {
  const std::string url = fmt::format("{}{}", service.api_base_url, kChatCompletionsPath);
  ZELKA_TRY(auto client, build_client(service));

  Request request;
  request.method = Method::kPost;
  request.url = url;
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", key)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = probe_body(service.probe_model_id);

  nlohmann::json out = nlohmann::json::object();
  auto stream = client.open(request);
  if (!stream) {
    // Also a key that cannot stand in a header: refused before sending, and
    // the client's text names the header, never its value.
    out[kError] = stream.error();
    out[kSuccess] = false;
    return out;
  }
  const int status = stream->head().status;
  if (is_success(status)) {
    // The body is not needed; dropping the stream ends the transfer.
    out[kStatus] = status;
    out[kSuccess] = true;
    return out;
  }
  // Only the beginning of a refusal is shown; a body that cannot be read
  // counts as empty. Reading stops at the client's limit, which changes
  // nothing in the first 300 bytes.
  auto text = stream->read_up_to(client.options().max_body_bytes);
  const std::string excerpt = text ? body_excerpt(*text, stream->head().header_text("content-type")) : std::string();
  out[kError] = excerpt;
  out[kStatus] = status;
  out[kSuccess] = false;
  return out;
}

}  // namespace zelka::account
