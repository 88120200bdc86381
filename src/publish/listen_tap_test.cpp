/*
 * Checks a tap's overflow, closing and waiting, with helper threads that act 20 ms late so that
 * take() is normally blocked by then.
 */
#include "publish/listen_tap.h"

#include <gtest/gtest.h>

#include <thread>

namespace ambrel {
namespace {

using namespace std::chrono_literals;

OpusPacket pkt(uint8_t n) {
  return OpusPacket{{n}, 20ms};
}

TEST(ListenTap, KeepsTheNewestWhenTheListenerFallsBehind) {
  ListenTap tap(3);
  // With room for three, 4 pushes out 1 and 5 pushes out 2.
  for (uint8_t n = 1; n <= 5; ++n) tap.put(pkt(n));
  EXPECT_EQ(tap.dropped(), 2u);
  // Without this the loop below would wait forever once the queue is empty.
  tap.close();
  tap.put(pkt(9));  // after the end: ignored
  std::vector<uint8_t> got;
  while (auto p = tap.take(Context::background())) got.push_back(p->Data[0]);
  EXPECT_EQ(got, (std::vector<uint8_t>{3, 4, 5}));
}

TEST(ListenTap, TakeWaitsForAPacketAndEndsWithItsContext) {
  ListenTap tap;
  std::thread feed([&] {
    std::this_thread::sleep_for(20ms);
    tap.put(pkt(7));
  });
  auto p = tap.take(Context::background());
  feed.join();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Data[0], 7);

  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread stop([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // The queue is empty and the tap open, so only the cancel can end this wait.
  EXPECT_FALSE(tap.take(ctx));
  stop.join();
}

}  // namespace
}  // namespace ambrel
