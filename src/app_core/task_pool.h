#pragma once
// The asynchronous runtime of the commands: every task starts at once on an
// idle worker or, when none is idle, on a new one, so a slow task (a sign-in,
// a download, a wait after a spawn) never delays another. Idle workers linger
// for a while and are then retired.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zelka {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Waits for running tasks to finish, except when a task of this pool is the
  // one destroying it (it dropped the last owner of the pool): that worker
  // cannot wait for itself, so it lets the others finish on their own.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

  std::size_t worker_count() const;

  // The queue and the counts; workers own them too, so they outlive the pool
  // when a task is the one destroying it.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelka
