// The API key and the remote account: read the key, sign out, sign in, sign
// up and probe the remote chat interface.
//
// Lock order: the key's lock first, released before the store's lock is taken;
// no command holds both, and none holds a lock while a request runs. The key
// is never logged and never put into an error text.

#include <nlohmann/json.hpp>

#include "commands/table.h"
#include "store/records.h"
#include "account/account.h"

namespace zelka {

namespace {

constexpr std::string_view kHasKey = "has_key";
constexpr std::string_view kError = "error";
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kNotSignedIn = "Not signed in";

Result<std::string> copy_key(AppState& state) {
  auto key = state.current_api_key.lock();
  if (!key) return std::move(key).take_error();
  return **key;
}

// Sets the key in memory, then mirrors it into settings.json when the store is
// open. A failed settings write is not reported: the new key still holds in
// memory until it changes again or the application ends.
Result<void> store_key(AppState& state, const std::string& value) {
  {
    auto key = state.current_api_key.lock();
    if (!key) return std::move(key).take_error();
    **key = value;
  }
  auto store = state.store.lock();
  if (!store) return std::move(store).take_error();
  if (**store) (void)(**store)->save_setting(keys::kApiKey, value);
  return {};
}

void get_settings(const CallPtr& call) {
  auto key = copy_key(call->state());
  if (!key) return call->fail(key.error());
  nlohmann::json out = nlohmann::json::object();
  out[kHasKey] = !key->empty();
  call->ok(out);
}

void get_api_key(const CallPtr& call) {
  auto key = copy_key(call->state());
  if (!key) return call->fail(key.error());
  call->ok(nlohmann::json(std::move(*key)));
}

void save_settings(const CallPtr& call) {
  Args in = call->args();
  std::optional<std::string> api_key = in.optional_text("apiKey");
  if (!in) return call->fail(in.error());
  // Absent or null: nothing to save.
  if (!api_key) return call->ok_null();
  call->answer(store_key(call->state(), *api_key));
}

void authenticate(const CallPtr& call, account::AccountAction action, std::string body) {
  auto reply = account::post_account_request(call->app().remote_service(), action, std::move(body));
  if (!reply) return call->fail(reply.error());
  // Only an accepted answer with a "token" text signs in; anything else leaves
  // the key as it was.
  if (auto token = reply->token()) {
    if (auto stored = store_key(call->state(), *token); !stored) return call->fail(stored.error());
  }
  call->ok(reply->answer(action));
}

void auth_login(const CallPtr& call) {
  Args in = call->args();
  std::string email = in.text("email");
  std::string password = in.text("password");
  if (!in) return call->fail(in.error());
  authenticate(call, account::AccountAction::kSignIn, account::sign_in_body(email, password));
}

void auth_register(const CallPtr& call) {
  Args in = call->args();
  std::string email = in.text("email");
  std::string password = in.text("password");
  std::string display_name = in.text("displayName");
  if (!in) return call->fail(in.error());
  authenticate(call, account::AccountAction::kSignUp, account::sign_up_body(display_name, email, password));
}

void test_api_connection(const CallPtr& call) {
  auto key = copy_key(call->state());
  if (!key) return call->fail(key.error());
  if (key->empty()) {
    nlohmann::json out = nlohmann::json::object();
    out[kError] = kNotSignedIn;
    out[kSuccess] = false;
    return call->ok(out);
  }
  auto answer = account::probe_chat_completions(call->app().remote_service(), *key);
  if (!answer) return call->fail(answer.error());
  call->ok(*answer);
}

constexpr CommandEntry kAccountCommands[] = {
    {"get_settings", get_settings},
    {"get_api_key", get_api_key},
    {"save_settings", save_settings},
    {"auth_login", auth_login},
    {"auth_register", auth_register},
    {"test_api_connection", test_api_connection},
};

}  // namespace

std::span<const CommandEntry> account_commands() { return kAccountCommands; }

}  // namespace zelka
