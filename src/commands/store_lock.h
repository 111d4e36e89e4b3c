#pragma once
// Taking the store lock: the lock of AppState's database, answered with the
// guard sentences when it is poisoned or holds no Database.

#include <utility>

#include "types/app_state.h"

namespace zelka {

class StoreLock {
 public:
  static Result<StoreLock> take(AppState& state) {
    auto locked = state.database.lock();
    if (!locked) return std::move(locked).take_error();
    if (!**locked) return make_error(std::string(kDatabaseNotInitialized));
    return StoreLock(std::move(*locked));
  }

  const Database& db() const { return **guard_; }

 private:
  explicit StoreLock(Guarded<std::optional<Database>>::Locked guard) : guard_(std::move(guard)) {}
  Guarded<std::optional<Database>>::Locked guard_;
};

// Runs one store operation under the store lock; the guard sentence when the
// lock cannot be taken.
template <class Op>
auto with_store(AppState& state, Op&& op) -> decltype(op(std::declval<const Database&>())) {
  auto store = StoreLock::take(state);
  if (!store) return std::move(store).take_error();
  return op(store->db());
}

}  // namespace zelka
