#include "publish/send_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace ambrel {
namespace {

using namespace std::chrono_literals;

constexpr auto kPacket = 20ms;

// The send times the pacer gives packets of 20 ms coming at these times (ms
// from an origin), in ms from the same origin.
std::vector<double> paced(const std::vector<double>& came) {
  SendPacer pacer;
  const Clock::time_point origin{};
  std::vector<double> out;
  for (double ms : came) {
    const auto now = origin + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double, std::milli>(ms));
    out.push_back(std::chrono::duration<double, std::milli>(pacer.due(now, kPacket) - origin)
                      .count());
  }
  return out;
}

TEST(SendPacerTest, SendsEvenlyWithoutHoldingAPacketLongerThanNeeded) {
  struct Case {
    const char* name;
    std::vector<double> came, sent;
  };
  const Case cases[] = {
      {"even packets go at once", {0, 20, 40, 60}, {0, 20, 40, 60}},
      {"two at once: the second waits its turn", {0, 20, 20, 60, 80}, {0, 20, 40, 60, 80}},
      {"a late packet goes at once and the clock starts from it",
       {0, 20, 45, 60, 85},
       {0, 20, 45, 65, 85}},
      {"never before the packet came", {0, 1, 2, 70}, {0, 20, 40, 70}},
  };
  for (const Case& c : cases) {
    auto sent = paced(c.came);
    ASSERT_EQ(sent.size(), c.sent.size()) << c.name;
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_NEAR(sent[i], c.sent[i], 1e-6) << c.name << " #" << i;
  }
}

// Input in blocks of 1,024 samples at 48 kHz gives 16 packets of 960 in
// every 15 blocks, one block now and then bringing two: paced, they leave
// 20 ms apart, each held a packet's length at most.
TEST(SendPacerTest, EvensOutBlocksThatAreNotAPacketLong) {
  std::vector<double> came;
  for (int k = 0; k < 320; ++k) {
    const int block = (960 * (k + 1) + 1023) / 1024;  // the block completing packet k
    came.push_back(block * 1024.0 / 48.0);
  }
  auto sent = paced(came);
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_GE(sent[k], came[k] - 1e-3) << k;  // came: to the nanosecond
    EXPECT_LE(sent[k] - came[k], 20.0 + 1e-6) << k;
    if (k >= 16) {
      EXPECT_NEAR(sent[k] - sent[k - 1], 20.0, 1e-6) << k;
    }
  }
}

// After a stall, the packets that waited meanwhile come at once: the clock
// catches up with them within a few windows instead of keeping them back for
// good, and the clock keeps up with an input that runs a little fast.
TEST(SendPacerTest, DrainsABacklogAndFollowsAFastInput) {
  struct Case {
    const char* name;
    std::vector<double> came;
  };
  std::vector<double> stalled, fast;
  for (int k = 0; k < 400; ++k) {
    stalled.push_back(k < 10 ? k * 20.0 : k < 15 ? 300.0 : k * 20.0);
    fast.push_back(k * 19.9);
  }
  for (const Case& c : {Case{"a stall", stalled}, Case{"a fast input", fast}}) {
    auto sent = paced(c.came);
    for (size_t k = 300; k < sent.size(); ++k) EXPECT_LT(sent[k] - c.came[k], 5.0) << c.name << " #" << k;
  }
}

}  // namespace
}  // namespace ambrel
