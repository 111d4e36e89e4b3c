#pragma once
// Taking the store lock: the lock of AppState's store, answered with the
// guard sentences when it is poisoned or holds no Store.

#include <utility>

#include "app_state/app_state.h"

namespace zelka {

class StoreLock {
 public:
  static Result<StoreLock> take(AppState& state) {
    ZELKA_TRY(auto locked, state.store.lock());
    if (!*locked) return make_error(std::string(kStoreNotInitialized));
    return StoreLock(std::move(locked));
  }

  const Store& store() const { return **guard_; }

 private:
  explicit StoreLock(Guarded<std::optional<Store>>::Locked guard) : guard_(std::move(guard)) {}
  Guarded<std::optional<Store>>::Locked guard_;
};

// Runs one store operation under the store lock; the guard sentence when the
// lock cannot be taken.
template <class Op>
auto with_store(AppState& state, Op&& op) -> decltype(op(std::declval<const Store&>())) {
  ZELKA_TRY(auto locked, StoreLock::take(state));
  return op(locked.store());
}

}  // namespace zelka
