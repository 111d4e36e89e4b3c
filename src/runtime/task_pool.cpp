/*
 * Runs each spawned task on an idle worker or a newly started detached thread, all sharing one
 * mutex, queue and counters. Workers take tasks until none arrives within idle_timeout_; the
 * destructor sets stopping_ and waits for the last worker to leave.
 */
#include "runtime/task_pool.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace zelka {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // Workers still drain the queue before exiting, since they look at it before stopping_.
  all_done_.wait(lock, [&] { return workers_ == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // Queued tasks beyond the idle workers each get a worker of their own.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  ++workers_;
  std::thread(&TaskPool::worker, this).detach();
}

std::size_t TaskPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void TaskPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // Tasks settle their own calls; an escape here is a bug worth seeing.
      std::fprintf(stderr, "[zelka-desktop] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[zelka-desktop] task failed\n");
    }
    // Destroying the task before relocking keeps its captures' destructors from running under
    // mutex_.
    task = nullptr;
    lock.lock();
  }
  if (--workers_ == 0) all_done_.notify_all();
}

}  // namespace zelka
