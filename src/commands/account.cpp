// The API key and the remote account: read the key, sign out, sign in, sign
// up and probe the remote chat interface. The key's rules are the account's
// (account/api_key.h).

#include <nlohmann/json.hpp>

#include "account/api_key.h"
#include "commands/table.h"

namespace zelka {

namespace {

// Keys of the commands' arguments.
constexpr std::string_view kEmailArg = "email";
constexpr std::string_view kPasswordArg = "password";
// Key of get_settings' answer.
constexpr std::string_view kHasKey = "has_key";

// The places the account functions work on: the state's current key and its store.
account::KeyPlaces key_places(AppState& state) { return {state.current_api_key, state.store}; }

// {"has_key": bool}
std::string key_settings_json(const std::string& key) {
  nlohmann::json out = nlohmann::json::object();
  // Only whether a key is set is reported, never the key itself.
  out[kHasKey] = !key.empty();
  return to_json_text(out);
}

void get_settings(const CallPtr& call) {
  call->answer(account::copy_key(call->state().current_api_key), key_settings_json);
}

void get_api_key(const CallPtr& call) {
  // Unlike get_settings, this answers with the key itself as a JSON string.
  call->answer(account::copy_key(call->state().current_api_key),
               [](const std::string& key) { return to_json_text(key); });
}

void save_settings(const CallPtr& call) {
  Args in = call->args();
  // Read before the check; Args keeps the first error, and the check below answers with it.
  std::optional<std::string> api_key = in.optional_text("apiKey");
  if (!in) return call->fail(in.error());
  // Absent or null: nothing to save.
  if (!api_key) return call->ok_null();
  // A present string, even an empty one, is handed to store_key, whose rules decide.
  call->answer(account::store_key(key_places(call->state()), *api_key));
}

void auth_login(const CallPtr& call) {
  Args in = call->args();
  // Both are read before checking, so a missing email is reported ahead of a missing password.
  std::string email = in.text(kEmailArg);
  std::string password = in.text(kPasswordArg);
  if (!in) return call->fail(in.error());
  // Sign-in and sign-up share authenticate and differ only in the action and the request body; the
  // result is answered as JSON.
  call->answer(account::authenticate(call->app().remote_service(), key_places(call->state()),
                                     account::AccountAction::kSignIn, account::sign_in_body(email, password)),
               to_json_text);
}

void auth_register(const CallPtr& call) {
  Args in = call->args();
  std::string email = in.text(kEmailArg);
  std::string password = in.text(kPasswordArg);
  // Required for sign-up, unlike sign-in.
  std::string display_name = in.text("displayName");
  if (!in) return call->fail(in.error());
  call->answer(
      account::authenticate(call->app().remote_service(), key_places(call->state()), account::AccountAction::kSignUp,
                            account::sign_up_body(display_name, email, password)),
      to_json_text);
}

void test_api_connection(const CallPtr& call) {
  call->answer(account::test_connection(call->app().remote_service(), call->state().current_api_key), to_json_text);
}

// The names the page calls by; account_commands hands out this table.
constexpr CommandEntry kAccountCommands[] = {
    {"get_settings", get_settings}, {"get_api_key", get_api_key},     {"save_settings", save_settings},
    {"auth_login", auth_login},     {"auth_register", auth_register}, {"test_api_connection", test_api_connection},
};

}  // namespace

std::span<const CommandEntry> account_commands() { return kAccountCommands; }

}  // namespace zelka
