#pragma once
// The API key's rules. One key is held in memory, the one every request to the
// remote service uses, and mirrored into settings.json while the store is open.
//
// Lock order: the key's lock first, released before the store's lock is taken;
// nothing holds both, and no lock is held while a request runs. The key is
// never logged and never put into an error text.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/account.h"
#include "store/store.h"
#include "util/locks.h"
#include "util/result.h"

namespace zelka::account {

inline constexpr std::string_view kNotSignedIn = "Not signed in";

// Where the key lives: in memory, and in the store's settings when it is open.
struct KeyPlaces {
  Guarded<std::string>& key;
  Guarded<std::optional<Store>>& store;
};

// The key as it is now; the empty text when there is none.
Result<std::string> copy_key(Guarded<std::string>& key);

// Sets the key in memory, then mirrors it into settings.json when the store is
// open. A failed settings write is not reported: the new key still holds in
// memory until it changes again or the application ends.
Result<void> store_key(const KeyPlaces& places, const std::string& value);

// Signs in or up with the request body. Only an accepted answer with a "token"
// text signs in (the token becomes the key); anything else leaves the key as
// it was. The answer is the reply's (AccountReply::answer).
Result<nlohmann::json> authenticate(const RemoteServiceOptions& service, const KeyPlaces& places, AccountAction action,
                                    std::string body);

// Probes the chat interface with the key (probe_chat_completions); without a
// key, {"error": "Not signed in", "success": false} and no request.
Result<nlohmann::json> test_connection(const RemoteServiceOptions& service, Guarded<std::string>& key);

}  // namespace zelka::account
