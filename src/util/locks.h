#pragma once
// Locks of AppState's fields.
//
// Guarded<T>: a plain blocking lock that remembers when a holder left by an
// exception; every later lock() then answers the poisoned-lock sentence instead
// of handing out half-changed state.
//
// AsyncLock<T>: a lock a task may wait for without blocking its thread: when
// it is held, the continuation is queued and run by the releasing thread.

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "util/result.h"

namespace zelka {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(Locked&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Locked(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  explicit Guarded(T value = T{}) : value_(std::move(value)) {}

  Result<Locked> lock() {
    mutex_.lock();
    Locked guard(this);
    if (poisoned_) return make_error(std::string(kPoisonedLock));
    return guard;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

template <class T>
class AsyncLock {
 public:
  using Body = std::function<void(T&)>;

  explicit AsyncLock(T value = T{}) : value_(std::move(value)) {}

  // Runs body with the value under the lock: at once on this thread when the
  // lock is free, else later on the thread that releases it. The caller never
  // blocks.
  void with(Body body) {
    {
      std::lock_guard state(state_mutex_);
      if (held_) {
        waiters_.push_back(std::move(body));
        return;
      }
      held_ = true;
    }
    run_and_release(std::move(body));
  }

 private:
  void run_and_release(Body body) {
    for (;;) {
      try {
        body(value_);
      } catch (...) {
        // A waiter's failure must not strand the ones queued behind it.
        release_after_failure();
        throw;
      }
      std::lock_guard state(state_mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      body = std::move(waiters_.front());
      waiters_.pop_front();
    }
  }

  void release_after_failure() {
    Body next;
    {
      std::lock_guard state(state_mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    run_and_release(std::move(next));
  }

  std::mutex state_mutex_;
  bool held_ = false;
  std::deque<Body> waiters_;
  T value_;
};

}  // namespace zelka
