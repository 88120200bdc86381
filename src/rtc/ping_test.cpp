/*
 * Runs pingRoundTrip over a table of ordinary, future and extreme times to see that it clamps and
 * does not wrap.
 */
#include "rtc/ping.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ambrel::rtc {
namespace {

TEST(PingRoundTrip, NeverOverflowsWhateverTheServerEchoes) {
  // From INT64_MIN + 1 to 0 is exactly INT64_MAX, the longest distance that fits; from INT64_MIN
  // to INT64_MAX is 2^64 - 1 and is cut to it.
  constexpr int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  struct Case {
    int64_t now, sent, want;
  } cases[] = {
      {1'700'000'000'250, 1'700'000'000'000, 250},
      {1'700'000'000'000, 1'700'000'000'000, 0},
      {1'700'000'000'000, 1'700'000'000'001, 0},  // from the future
      {1'700'000'000'000, 0, 1'700'000'000'000},
      {1'700'000'000'000, -1, 1'700'000'000'001},
      {1'700'000'000'000, kMin, kMax},
      {1'700'000'000'000, kMax, 0},
      {kMax, kMin, kMax},
      {kMin, kMax, 0},
      {0, kMin + 1, kMax},
      {-1, kMin, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pingRoundTrip(c.now, c.sent), c.want) << c.now << " " << c.sent;
  }
}

}  // namespace
}  // namespace ambrel::rtc
