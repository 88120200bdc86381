/*
 * Pins the time limits of a default-made RoomLimits, which NewRoom() uses when its caller passes
 * none.
 */
#include <gtest/gtest.h>

#include "rtc/room.h"

namespace ambrel::rtc {
namespace {

using namespace std::chrono_literals;

TEST(RoomLimitsTest, AreTheProgramsOwn) {
  RoomLimits limits;
  EXPECT_EQ(limits.join, 15s);
  EXPECT_EQ(limits.publish, 15s);
  EXPECT_EQ(limits.leave, 500ms);
}

}  // namespace
}  // namespace ambrel::rtc
