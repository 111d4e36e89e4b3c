#pragma once
// The asynchronous runtime of the commands: a task starts at once on an idle
// worker or, when none is idle, on a new one, up to a bound; beyond it tasks
// wait in a queue for the first worker that is free. So a slow task (a
// sign-in, a download, a wait after a spawn) delays no other while there are
// workers to spare, and a page that floods calls makes them wait instead of
// making threads without end. Idle workers linger for a while and are then
// retired.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zelka {

class TaskPool {
 public:
  // The most workers at once: far more than the calls a page makes at a time
  // in ordinary use, and few enough that their stacks stay a small part of
  // the memory.
  static constexpr std::size_t kDefaultMaxWorkers = 64;

  // Starts a detached thread that runs `body`; throws std::system_error when
  // the system has no thread to give.
  using ThreadStarter = std::function<void(std::function<void()> body)>;
  // Told, on the caller's thread, that a task was not started, and why.
  using NotStarted = std::function<void(const std::string& reason)>;

  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                    std::size_t max_workers = kDefaultMaxWorkers, ThreadStarter start_thread = {});
  // Waits for running tasks to finish, except when a task of this pool is the
  // one destroying it (it dropped the last owner of the pool): that worker
  // cannot wait for itself, so it lets the others finish on their own.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`. When it needs a new worker and no thread can be started,
  // the task is taken back and `not_started` is called instead (or, without
  // one, the failure is logged); nothing is thrown.
  void spawn(std::function<void()> task, const NotStarted& not_started = {});

  std::size_t worker_count() const;
  // Tasks that wait for a worker.
  std::size_t queued_count() const;

  // The queue and the counts; workers own them too, so they outlive the pool
  // when a task is the one destroying it.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t max_workers_;
  ThreadStarter start_thread_;
};

}  // namespace zelka
