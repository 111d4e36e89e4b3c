/*
 * Reads, stores and uses the in-memory API key. store_key releases the key's lock at the end of
 * its inner block before taking the store's lock, and test_connection copies the key first, so no
 * lock is held while a request runs.
 */
#include "account/api_key.h"

#include <utility>

#include "store/records.h"

namespace zelka::account {

Result<std::string> copy_key(Guarded<std::string>& key) {
  ZELKA_TRY(auto held, key.lock());
  return *held;
}

Result<void> store_key(const KeyPlaces& places, const std::string& value) {
  {
    ZELKA_TRY(auto held, places.key.lock());
    *held = value;
  }
  ZELKA_TRY(auto store, places.store.lock());
  // The save result is discarded, so the key in memory stands even when the settings write fails.
  if (*store) (void)(*store)->save_setting(keys::kApiKey, value);
  return {};
}

Result<nlohmann::json> authenticate(const RemoteServiceOptions& service, const KeyPlaces& places, AccountAction action,
                                    std::string body) {
  ZELKA_TRY(const AccountReply reply, post_account_request(service, action, std::move(body)));
  if (auto token = reply.token()) ZELKA_TRY_VOID(store_key(places, *token));
  return reply.answer(action);
}

Result<nlohmann::json> test_connection(const RemoteServiceOptions& service, Guarded<std::string>& key) {
  ZELKA_TRY(const std::string current, copy_key(key));
  if (current.empty()) {
    nlohmann::json out = nlohmann::json::object();
    out[answer_keys::kError] = kNotSignedIn;
    out[answer_keys::kSuccess] = false;
    return out;
  }
  return probe_chat_completions(service, current);
}

}  // namespace zelka::account
