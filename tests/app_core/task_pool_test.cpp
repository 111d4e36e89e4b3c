/*
 * Exercises TaskPool's threading contract through spawn, worker_count and queued_count. A new task
 * starts even when every existing worker is blocked, and destruction waits for running tasks. A
 * task may destroy its own pool, idle workers retire, a worker cap makes extra tasks queue, and a
 * thread starter that fails hands the task back. Threads are coordinated with promises, shared
 * futures and latches, and polls are bounded so a regression fails rather than hangs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <system_error>
#include <thread>

#include "app_core/task_pool.h"

namespace zelka {
namespace {

TEST(TaskPool, BlockedTasksNeverHoldBackANewOne) {
  TaskPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The latch makes sure all sixteen tasks are running and blocked before the seventeenth is
  // spawned, so that task can only run on a seventeenth worker.
  std::latch started(16);
  for (int i = 0; i < 16; ++i) {
    pool.spawn([&, released] {
      started.count_down();
      released.wait();
    });
  }
  started.wait();
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_GE(pool.worker_count(), 17u);
  // Releasing lets the blocked tasks end so the pool's destructor can finish.
  release.set_value();
}

TEST(TaskPool, DestructionWaitsForRunningTasks) {
  std::atomic<int> finished{0};
  {
    TaskPool pool;
    for (int i = 0; i < 8; ++i) {
      pool.spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished.load(), 8);
}

// The task captures a pointer to the only shared_ptr, not a copy, so resetting it runs the pool's
// destructor on one of its own workers.
TEST(TaskPool, ATaskMayDropTheLastOwnerOfItsPool) {
  auto pool = std::make_shared<TaskPool>();
  std::shared_ptr<TaskPool>* owner = &pool;
  std::promise<void> done;
  TaskPool* raw = pool.get();
  raw->spawn([owner, &done] {
    owner->reset();  // destroys the pool on its own worker
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(pool, nullptr);
}

TEST(TaskPool, IdleWorkersRetire) {
  TaskPool pool(std::chrono::milliseconds(20));
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); });
  ran.get_future().wait();
  // With a 20 ms idle timeout, this allows up to 500 × 10 ms = 5 s for the one worker to retire.
  for (int i = 0; i < 500 && pool.worker_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.worker_count(), 0u);
}

TEST(TaskPool, BeyondItsWorkersTasksWaitTheirTurn) {
  // With a cap of 4 workers and 100 blocked tasks, 4 run and the rest wait. The check is at least
  // 96 because a worker may not have taken its task off the queue yet.
  TaskPool pool(std::chrono::seconds(30), 4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 100; ++i) {
    pool.spawn([&, released] {
      released.wait();
      ++finished;
    });
  }
  EXPECT_EQ(pool.worker_count(), 4u);
  EXPECT_GE(pool.queued_count(), 96u);
  release.set_value();
  for (int i = 0; i < 3000 && finished.load() < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(finished.load(), 100);
  EXPECT_LE(pool.worker_count(), 4u);
}

TEST(TaskPool, ATaskNoThreadCanBeStartedForIsHandedBack) {
  int starts = 0;
  // The starter counts its calls and always throws, so no worker ever starts.
  TaskPool pool(std::chrono::seconds(30), 8, [&starts](std::function<void()>) {
    ++starts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  bool ran = false;
  std::string reason;
  pool.spawn([&] { ran = true; }, [&](const std::string& why) { reason = why; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(reason, std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what());
  EXPECT_EQ(pool.worker_count(), 0u);
  EXPECT_EQ(pool.queued_count(), 0u);
  // Without a NotStarted it is logged, never thrown.
  EXPECT_NO_THROW(pool.spawn([&] { ran = true; }));
  // Each spawn tried the starter once.
  EXPECT_EQ(starts, 2);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zelka
