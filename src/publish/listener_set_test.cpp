#include "publish/listener_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ambrel {
namespace {

using namespace std::chrono_literals;

OpusPacket pkt(uint8_t n) {
  return OpusPacket{{n}, 20ms};
}

// What a tap has queued, up to its end; the tap must be closed.
std::vector<uint8_t> drain(ListenTap& tap) {
  std::vector<uint8_t> got;
  while (auto p = tap.take(Context::background())) got.push_back(p->Data[0]);
  return got;
}

TEST(ListenerSetTest, EachListenerGetsThePacketsPutWhileItIsKept) {
  ListenerSet set;
  EXPECT_EQ(set.count(), 0);
  set.put(pkt(1));  // nobody listens: nothing to do
  auto first = set.add();
  set.put(pkt(2));
  auto second = set.add();
  auto dropped = set.add();
  EXPECT_EQ(set.count(), 3);
  set.put(pkt(3));
  dropped.reset();  // its holder lets it go: no longer counted or fed
  EXPECT_EQ(set.count(), 2);
  set.put(pkt(4));
  EXPECT_EQ(set.count(), 2);

  set.close();
  EXPECT_EQ(set.count(), 0);
  set.put(pkt(5));  // after the end: no one gets it
  EXPECT_EQ(drain(*first), (std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(drain(*second), (std::vector<uint8_t>{3, 4}));
}

TEST(ListenerSetTest, ClosingEndsEveryKeptTapAndTheSetTakesNewOnes) {
  ListenerSet set;
  auto kept = set.add();
  set.add();  // dropped at once
  EXPECT_EQ(set.count(), 1);
  set.close();
  EXPECT_TRUE(drain(*kept).empty()) << "the tap was closed";

  auto later = set.add();
  EXPECT_EQ(set.count(), 1);
  set.put(pkt(6));
  set.close();
  EXPECT_EQ(drain(*later), (std::vector<uint8_t>{6}));
}

}  // namespace
}  // namespace ambrel
