/*
 * Exercises cancellation, deadlines, waits and callbacks of Context against the real clock.
 * Cancelling runs the callbacks on the calling thread before the cancel function returns, so
 * checks can follow it directly; a deadline fires on the timer's thread and needs a wait. Each
 * test derives its contexts from the background one, which must stay uncancelled because the whole
 * process shares it.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ambrel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::withCancel(child);

  cancelChild();
  EXPECT_TRUE(child->err().is(errCanceled));
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(parent->done());

  // The parent has ended, so registering the link runs it at once, and late takes over errCanceled
  // before withCancel returns.
  auto [late, cancelLate] = Context::withCancel(child);
  EXPECT_TRUE(late->done()) << "a child of an ended context starts ended";
  cancelParent();
  EXPECT_TRUE(parent->done());
  EXPECT_FALSE(Context::background()->done());
}

TEST(Context, DeadlineCancelsWithItsOwnError) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  // Timed from before the context is made: the deadline counts from there.
  auto start = Clock::now();
  auto [ctx, cancel] = Context::withTimeout(parent, 50ms);
  ctx->wait();
  EXPECT_GE(Clock::now() - start, 45ms);
  EXPECT_TRUE(ctx->err().is(errDeadlineExceeded));
  EXPECT_EQ(ctx->err().message(), "context deadline exceeded");
  EXPECT_FALSE(parent->done());

  auto [inner, cancelInner] = Context::withTimeout(parent, 10s);
  // The timer still holds the 10 s entry, but only through a weak pointer, and cancel keeps the
  // first error.
  cancelParent();
  EXPECT_TRUE(inner->err().is(errCanceled)) << "the parent's cancel wins over a later deadline";
}

TEST(Context, WaitForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx->waitFor(20ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx->waitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_FALSE(sleepFor(ctx, 1s));
}

TEST(Context, CallbacksRunOnceAndNotAfterRelease) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> ran{0}, released{0};
  auto keep = ctx->onDone([&] { ran++; });
  {
    auto dropped = ctx->onDone([&] { released++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(released, 0);

  int late = 0;
  auto after = ctx->onDone([&] { late++; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

TEST(Context, ReleasingFromInsideTheCallbackDoesNotDeadlock) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // On the heap so that the callback can destroy its own handle: unregister sees that this very
  // thread is running it and returns instead of waiting for itself.
  auto handle = std::make_unique<Context::Callback>();
  *handle = ctx->onDone([&] { handle.reset(); });
  cancel();
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
}  // namespace ambrel
