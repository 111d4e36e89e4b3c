#pragma once
// The application's one shared state. Each field has a lock of its own and
// there is no lock over the whole; the only code holding two at once is the
// setup step, which takes `store` before `current_api_key`.

#include <optional>
#include <set>
#include <string>

#include "app_state/child_process.h"
#include "store/store.h"
#include "util/locks.h"

namespace zelka {

inline constexpr std::string_view kStoreNotInitialized = "Database not initialized";

struct AppState {
  explicit AppState(std::string api_key = {}) : current_api_key(std::move(api_key)) {}

  Guarded<std::optional<Store>> store;
  AsyncLock<std::optional<std::string>> active_conversation_id;
  Guarded<std::string> current_api_key;
  Guarded<std::set<std::string>> active_downloads;
  Guarded<std::optional<ChildProcess>> sidecar_process;
};

}  // namespace zelka
