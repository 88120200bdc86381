#include "platform/awake.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ambrel {
namespace {

#ifdef _WIN32

// Under wine this shows the call succeeding and the holder thread coming
// and going with the request, not that a real Windows then stays awake.
TEST(StayAwake, IsTakenDroppedAndTakenAgainUntilClosed) {
  auto awake = StayAwake::NewStayAwake();
  for (int round = 0; round < 2; round++) {
    Error err = awake->take();
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(awake->take().ok());  // already held
    awake->drop();
    awake->drop();  // none held
  }
  EXPECT_TRUE(awake->take().ok());
  awake->close();  // while held
  EXPECT_TRUE(awake->take().is(errStopping));
}

TEST(StayAwake, GoesWithItsOwnerWhileHeld) {
  auto awake = StayAwake::NewStayAwake();
  ASSERT_TRUE(awake->take().ok());
  awake.reset();
}

#else

// With no bus to ask there is nothing to hold, and the reason says so.
// (The request through a logind stand-in is an end-to-end test.)
TEST(StayAwake, WithoutASystemBusNothingIsHeld) {
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ambrel-bus", 1), 0);
  auto awake = StayAwake::NewStayAwake();
  Error err = awake->take();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("no system bus to ask logind: ", 0), 0u) << err.message();
  awake->drop();
  awake->close();
  EXPECT_TRUE(awake->take().is(errStopping));
}

#endif

}  // namespace
}  // namespace ambrel
