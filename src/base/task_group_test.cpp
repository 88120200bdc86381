#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "base/asio_loop.h"
#include "base/loop_thread.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitsForEveryTaskAndOutlivesOnesThatThrow) {
  std::atomic<int> ran{0};
  TaskGroup group;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(group
                    .spawn("worker",
                           [&, i] {
                             ran++;
                             if (i % 5 == 0) throw std::runtime_error("boom");
                           })
                    .ok());
  }
  group.wait();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, 20);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_NE(log.find("worker stopped by an exception: boom"), std::string::npos) << log;
}

TEST(TaskGroup, ASpawnWithoutAThreadStartsNothingAndSaysWhy) {
  std::atomic<int> ran{0};
  TaskGroup group;
  TEST_failSpawns(2, "feed ");
  // Only names with the prefix fail, and only the next two of them.
  EXPECT_TRUE(group.spawn("audio server task", [&] { ran++; }).ok());
  Error first = group.spawn("feed Choir", [&] { ran += 10; });
  Error second = group.spawn("feed Kids", [&](const ContextPtr&) { ran += 10; });
  Error third = group.spawn("feed Main", [&] { ran++; });
  group.wait();
  EXPECT_EQ(first.message(), "couldn't start feed Choir: no thread for this test");
  EXPECT_EQ(second.message(), "couldn't start feed Kids: no thread for this test");
  EXPECT_TRUE(third.ok());
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(group.running(), 0u);
  TEST_failSpawns(0);
}

TEST(TaskGroup, WaitWithALimitReportsATaskStillRunningAndCancelEndsIt) {
  TaskGroup group;
  ASSERT_TRUE(group.spawn("sleeper", [](const ContextPtr& ctx) { ctx->wait(); }).ok());
  EXPECT_FALSE(group.wait(50ms));
  EXPECT_EQ(group.running(), 1u);
  group.cancel();
  EXPECT_TRUE(group.wait(5s));
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, TheParentContextEndsItsTasksAndDestructionWaits) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> ended{false};
  {
    TaskGroup group(parent);
    ASSERT_TRUE(group
                    .spawn("watcher",
                           [&](const ContextPtr& ctx) {
                             ctx->wait();
                             ended = true;
                           })
                    .ok());
    cancel();
  }
  EXPECT_TRUE(ended);
}

TEST(TaskGroup, ATaskMayStartAnotherInItsGroup) {
  std::atomic<int> ran{0};
  TaskGroup group;
  ASSERT_TRUE(group
                  .spawn("first",
                         [&] {
                           ran++;
                           EXPECT_TRUE(group.spawn("second", [&] { ran++; }).ok());
                         })
                  .ok());
  // The second task may start after the first wait has returned.
  while (ran < 2) group.wait(1s);
  group.wait();
  EXPECT_EQ(ran, 2);
}

TEST(LoopThread, RunsPostedWorkInOrderOnItsThreadAndSurvivesAThrow) {
  AsioLoop loop;
  LoopThread thread("test loop", loop);
  std::vector<int> order;
  bool onLoop = false;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) {
    thread.post([&, i] {
      order.push_back(i);
      if (i == 2) throw std::runtime_error("bad handler");
    });
  }
  thread.runSync([&] { onLoop = thread.onLoop(); });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(thread.onLoop());
  EXPECT_NE(log.find("test loop stopped by an exception: bad handler"), std::string::npos) << log;
}

TEST(LoopThread, WorkPostedAroundStopStillRunsAndRunSyncNeverHangs) {
  AsioLoop loop;
  LoopThread thread("test loop", loop);
  std::atomic<int> ran{0};
  // The loop is kept busy so that some posts are still queued at stop().
  thread.post([] { std::this_thread::sleep_for(50ms); });
  for (int i = 0; i < 100; ++i) thread.post([&] { ran++; });
  thread.stop();
  EXPECT_EQ(ran, 100);
  thread.runSync([&] { ran++; });
  thread.post([&] { ran++; });
  EXPECT_EQ(ran, 102);
  thread.stop();
}

TEST(LoopThread, StopRightAfterStartEndsTheThread) {
  for (int i = 0; i < 50; ++i) {
    AsioLoop loop;
    LoopThread thread("test loop", loop);
  }
}

TEST(CondVar, WaitForTimesOutAndWakesOnNotify) {
  Mutex mu;
  CondVar cv;
  bool flag = false;
  {
    MutexLock lock(mu);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cv.waitFor(lock, 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  }
  TaskGroup group;
  ASSERT_TRUE(group
                  .spawn("notifier",
                         [&] {
                           MutexLock lock(mu);
                           flag = true;
                           cv.notifyAll();
                         })
                  .ok());
  MutexLock lock(mu);
  while (!flag) cv.wait(lock);
  EXPECT_TRUE(flag);
}

}  // namespace
}  // namespace ambrel
