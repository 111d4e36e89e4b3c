#include "app_core/task_pool.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace zelka {

struct TaskPool::Shared {
  explicit Shared(std::chrono::milliseconds timeout) : idle_timeout(timeout) {}

  const std::chrono::milliseconds idle_timeout;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable all_done;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

// The pool whose task this thread is running, if any.
thread_local const void* current_pool = nullptr;

void run_worker(std::shared_ptr<TaskPool::Shared> shared);

}  // namespace

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout, std::size_t max_workers, ThreadStarter start_thread)
    : shared_(std::make_shared<Shared>(idle_timeout)),
      max_workers_(max_workers == 0 ? 1 : max_workers),
      start_thread_(std::move(start_thread)) {
  if (!start_thread_) start_thread_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

TaskPool::~TaskPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
  const std::size_t self = current_pool == shared_.get() ? 1 : 0;
  shared_->all_done.wait(lock, [&] { return shared_->workers == self; });
}

void TaskPool::spawn(std::function<void()> task, const NotStarted& not_started) {
  std::string failure;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(task));
    // Queued tasks beyond the idle workers each get a worker of their own,
    // while there are fewer than the most; the rest wait their turn.
    if (shared_->idle >= shared_->queue.size() || shared_->workers >= max_workers_) {
      shared_->wake.notify_one();
      return;
    }
    ++shared_->workers;
    try {
      start_thread_([shared = shared_] { run_worker(shared); });
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    --shared_->workers;
    // Taken back, so that it does not wait for a worker that may never come.
    shared_->queue.pop_back();
    shared_->all_done.notify_all();
  }
  if (not_started) return not_started(failure);
  std::fprintf(stderr, "[zelka-desktop] a task was not started: no thread could be started: %s\n", failure.c_str());
}

std::size_t TaskPool::worker_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->workers;
}

std::size_t TaskPool::queued_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

namespace {

void run_worker(std::shared_ptr<TaskPool::Shared> shared) {
  current_pool = shared.get();
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->queue.empty()) {
      if (shared->stopping) break;
      ++shared->idle;
      const bool woken =
          shared->wake.wait_for(lock, shared->idle_timeout, [&] { return !shared->queue.empty() || shared->stopping; });
      --shared->idle;
      if (!woken) break;
      continue;
    }
    auto task = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // Tasks answer their own calls; an escape here is a bug worth seeing.
      std::fprintf(stderr, "[zelka-desktop] task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[zelka-desktop] task failed\n");
    }
    task = nullptr;
    lock.lock();
  }
  --shared->workers;
  shared->all_done.notify_all();
}

}  // namespace

}  // namespace zelka
