#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/mutex.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// Holds the tasks given to it until opened.
class Gate {
 public:
  std::function<void()> task(std::atomic<int>& ran) {
    return [this, &ran] {
      MutexLock lock(mu_);
      ++waiting_;
      changed_.notifyAll();
      while (!open_) changed_.wait(lock);
      ran++;
    };
  }
  void open() {
    MutexLock lock(mu_);
    open_ = true;
    changed_.notifyAll();
  }
  // Waits until n tasks are held, for at most a generous limit.
  bool holds(int n) {
    MutexLock lock(mu_);
    const auto until = Clock::now() + 10s;
    while (waiting_ < n && Clock::now() < until) changed_.waitUntil(lock, until);
    return waiting_ == n;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  int waiting_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

// Polls cond for at most a generous limit.
template <class Cond>
bool eventually(Cond cond) {
  const auto until = Clock::now() + 10s;
  while (!cond() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return cond();
}

TEST(WorkerPool, StartsUpToTheMostThenQueuesThenRefuses) {
  std::atomic<int> ran{0};
  Gate gate;
  WorkerPool pool("pool", {.most = 3, .queued = 2});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.run(gate.task(ran))) << i;
  ASSERT_TRUE(gate.holds(3));
  EXPECT_EQ(pool.workers(), 3u);
  EXPECT_TRUE(pool.run(gate.task(ran)));
  EXPECT_TRUE(pool.run(gate.task(ran)));
  EXPECT_FALSE(pool.run(gate.task(ran)));  // every worker busy, the queue full
  EXPECT_EQ(pool.workers(), 3u);
  gate.open();
  pool.join();
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(pool.workers(), 0u);
}

TEST(WorkerPool, ATaskThatThrowsIsLoggedAndItsWorkerGoesOn) {
  std::atomic<int> ran{0};
  WorkerPool pool("pool", {.most = 1, .queued = 4});
  testing::internal::CaptureStderr();
  EXPECT_TRUE(pool.run([] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(pool.run([&] { ran++; }));
  pool.join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, 1);
  EXPECT_NE(log.find("pool task stopped by an exception: boom"), std::string::npos) << log;
}

TEST(WorkerPool, WorkersBeyondTheKeptOnesEndAfterAQuietSpell) {
  std::atomic<int> ran{0};
  Gate gate;
  WorkerPool pool("pool", {.most = 4, .queued = 0, .keep = 1, .quiet = 20ms});
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(pool.run(gate.task(ran))) << i;
  ASSERT_TRUE(gate.holds(4));
  gate.open();
  EXPECT_TRUE(eventually([&] { return ran == 4 && pool.workers() == 1; })) << pool.workers();
  // The one kept takes the next task.
  EXPECT_TRUE(pool.run([&] { ran++; }));
  EXPECT_TRUE(eventually([&] { return ran == 5; }));
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(WorkerPool, WithoutAThreadATaskWaitsForAWorkerThatIsThere) {
  std::atomic<int> ran{0};
  Gate gate;
  WorkerPool pool("pool", {.most = 2, .queued = 2});
  EXPECT_TRUE(pool.run(gate.task(ran)));
  ASSERT_TRUE(gate.holds(1));
  TEST_failSpawns(1, "pool worker");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(pool.run([&] { ran++; }));
  const std::string log = testing::internal::GetCapturedStderr();
  TEST_failSpawns(0);
  EXPECT_NE(log.find("pool: no thread for a request: couldn't start pool worker"),
            std::string::npos)
      << log;
  EXPECT_EQ(pool.workers(), 1u);
  gate.open();
  pool.join();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace ambrel
