/*
 * Checks the turn count and the fallback to the last listing without sleeping. HeldListing parks a
 * listing on a second thread: waitStarted returns once that thread is inside it, and so holds the
 * only turn, and release lets it finish with chosen names. Each listing test therefore calls
 * waitStarted before its competing view, and release before it collects the future.
 */
#include "web/slow_routes.h"

#include <gtest/gtest.h>

#include <future>

namespace ambrel {
namespace {

using namespace std::chrono_literals;

TEST(TurnsTest, NoMoreThanTheMostAreOutAndAGoneTurnIsFreeAgain) {
  Turns turns(2);
  Turns::Turn a = turns.take(), b = turns.take();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_FALSE(turns.take());
  {
    // Moving passes on the one count a held: out_ stays at 2 inside this block and drops to 1 when
    // moved is destroyed, which frees the turn taken after it.
    Turns::Turn moved = std::move(a);
    EXPECT_FALSE(a);  // NOLINT: a moved-from turn holds nothing
    EXPECT_FALSE(turns.take());
  }
  EXPECT_TRUE(turns.take());
}

// A device listing that waits until it is let go (or its context ends).
class HeldListing {
 public:
  SlowRoutes::Listing operator()(const ContextPtr& ctx) {
    {
      MutexLock lock(mu_);
      ++started_;
      cv_.notifyAll();
    }
    // The wait below watches only the condition variable, so an ending context has to notify it.
    // Registered before mu_ is taken and destroyed after it is released, as the callback locks mu_
    // itself.
    Context::Callback wake = ctx->onDone([this] {
      MutexLock lock(mu_);
      cv_.notifyAll();
    });
    MutexLock lock(mu_);
    while (!released_ && !ctx->done()) cv_.wait(lock);
    return names_;
  }
  void release(std::vector<std::string> names) {
    MutexLock lock(mu_);
    names_ = std::move(names);
    released_ = true;
    cv_.notifyAll();
  }
  void waitStarted(int n) {
    MutexLock lock(mu_);
    while (started_ < n) cv_.wait(lock);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int started_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
  std::vector<std::string> names_ GUARDED_BY(mu_);
};

TEST(SlowRoutesTest, PageViewsBeyondTheListingWaitsShowTheLastListing) {
  SlowRoutes slow(SlowRoutes::Limits{.pairings = 1, .listingWaits = 1});
  auto held = std::make_shared<HeldListing>();
  slow.list = [held](const ContextPtr& ctx) { return (*held)(ctx); };
  const auto bg = Context::background();

  auto first = std::async(std::launch::async, [&] { return slow.devices(bg); });
  held->waitStarted(1);
  // Before any listing has finished: nothing to show yet, and no wait.
  auto meanwhile = slow.devices(bg);
  ASSERT_FALSE(meanwhile.ok());
  EXPECT_EQ(meanwhile.error().message(), kStillListing);

  held->release({"Dante Virtual Soundcard (x64)"});
  auto got = first.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), std::vector<std::string>{"Dante Virtual Soundcard (x64)"});

  // A turn is free again: the next view lists afresh; beyond it, the last
  // listing's names.
  auto held2 = std::make_shared<HeldListing>();
  // list can be replaced here because first.get() has returned, so no thread is still calling it.
  slow.list = [held2](const ContextPtr& ctx) { return (*held2)(ctx); };
  auto second = std::async(std::launch::async, [&] { return slow.devices(bg); });
  held2->waitStarted(1);
  auto beyond = slow.devices(bg);
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ(beyond.value(), std::vector<std::string>{"Dante Virtual Soundcard (x64)"});
  held2->release({"Microphone (Realtek Audio)"});
  EXPECT_EQ(second.get().value(), std::vector<std::string>{"Microphone (Realtek Audio)"});
}

TEST(SlowRoutesTest, AListingCutShortByItsBrowserIsNotKept) {
  SlowRoutes slow(SlowRoutes::Limits{.pairings = 1, .listingWaits = 1});
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancelled before the view, so its empty listing is returned as a success but not stored; had
  // it been kept, beyond would hold an empty list instead of kStillListing.
  cancel();
  slow.list = [](const ContextPtr&) -> SlowRoutes::Listing { return std::vector<std::string>{}; };
  EXPECT_TRUE(slow.devices(ctx).ok());

  auto held = std::make_shared<HeldListing>();
  slow.list = [held](const ContextPtr& c) { return (*held)(c); };
  auto running =
      std::async(std::launch::async, [&] { return slow.devices(Context::background()); });
  held->waitStarted(1);
  auto beyond = slow.devices(Context::background());
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), kStillListing);
  held->release({});
  (void)running.get();
}

}  // namespace
}  // namespace ambrel
