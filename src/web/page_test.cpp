/*
 * Checks silenceText over a table of silent times and channels: seconds up to 59, whole minutes
 * from 60 on, and an empty text at 0.
 */
#include "web/page.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(SilenceText, SecondsThenWholeMinutesAndNothingWithSound) {
  struct Case {
    int64_t seconds, channel;
    const char* want;
  } cases[] = {
      {0, 3, ""},
      {3, 3, "live, but silent for 3 s: check the Dante routing of channel 3"},
      {59, 12, "live, but silent for 59 s: check the Dante routing of channel 12"},
      {60, 12, "live, but silent for 1 min: check the Dante routing of channel 12"},
      {179, 64, "live, but silent for 2 min: check the Dante routing of channel 64"},
      {7200, 1, "live, but silent for 120 min: check the Dante routing of channel 1"},
  };
  // Minutes are cut, not rounded: 179 s gives 2 min. They don't turn into hours.
  for (const Case& c : cases) EXPECT_EQ(silenceText(c.seconds, c.channel), c.want) << c.seconds;
}

}  // namespace
}  // namespace ambrel
