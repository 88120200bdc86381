/*
 * Runs GlibLoop alone, then under a LoopThread, and last through the shared MediaLoop. The tests
 * cover the order of posts, the thread they run on, a quit that comes early, and plain GLib
 * sources.
 */
#include "rtc/media_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ambrel::rtc {
namespace {

TEST(GlibLoop, AQuitBeforeRunEndsRunAtOnce) {
  GlibLoop loop;
  loop.quit();
  loop.run();  // returns: the test would hang otherwise
}

TEST(GlibLoop, RunsPostsInOrderOnItsThreadAndStops) {
  GlibLoop loop;
  // Needs no lock: the loop thread fills it until stop(), and the last push is made by the test
  // thread after that.
  std::vector<int> order;
  std::thread::id ranOn;
  {
    LoopThread thread("test loop", loop);
    for (int i = 0; i < 5; ++i) thread.post([&order, i] { order.push_back(i); });
    thread.runSync([&] {
      ranOn = std::this_thread::get_id();
      // Sources of the media path attach to this context.
      EXPECT_TRUE(g_main_context_is_owner(loop.context()));
    });
    EXPECT_NE(ranOn, std::this_thread::get_id());
    thread.stop();
    // Once stopped, posts run at once on the caller.
    thread.post([&] { order.push_back(5); });
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(GlibLoop, GSourcesOnItsContextRun) {
  GlibLoop loop;
  LoopThread thread("test loop", loop);
  std::atomic<bool> fired{false};
  thread.runSync([&] {
    GSourceHandle timer(g_timeout_source_new(1));
    g_source_set_callback(
        timer.get(),
        [](gpointer data) -> gboolean {
          static_cast<std::atomic<bool>*>(data)->store(true);
          return G_SOURCE_REMOVE;
        },
        &fired, nullptr);
    // Attaching takes a reference of the context's own, so the timer outlives its handle here.
    g_source_attach(timer.get(), loop.context());
  });
  // Waits for at most 500 rounds of 2 ms, about a second, and stops as soon as the timer has
  // fired.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(fired);
}

TEST(MediaLoop, IsOneSharedThread) {
  MediaLoop& a = MediaLoop::get();
  EXPECT_EQ(&a, &MediaLoop::get());
  EXPECT_FALSE(a.onLoop());
  bool on = false;
  a.runSync([&] { on = a.onLoop(); });
  EXPECT_TRUE(on);
}

}  // namespace
}  // namespace ambrel::rtc
