/*
 * Checks the choice of local address and the start of an agent without a server, so libnice's
 * callbacks play no part.
 */
#include "rtc/ice.h"

#include <gtest/gtest.h>

#include "rtc/media_loop.h"

namespace ambrel::rtc {
namespace {

TEST(RouteSource, IsTheAddressThatReachesThePeer) {
  // Loopback has a route to itself, so this needs no network.
  EXPECT_EQ(routeSource("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(routeSource("fe80::1"), "");  // link-local: never
  EXPECT_EQ(routeSource("not an address"), "");
  EXPECT_EQ(routeSource(""), "");
}

TEST(IceAgent, HasFreshCredentialsAndWaitsForAReachableCandidate) {
  MediaLoop& loop = MediaLoop::get();
  std::string ufrag, pwd, other;
  int failures = 0;
  // The agents are made, used and freed inside this call, hence on the loop. An ASSERT that fails
  // here leaves just the lambda, but the credentials then stay empty and the checks below fail
  // too.
  loop.runSync([&] {
    IceAgent::Events events;
    events.failed = [&](const Error&) { ++failures; };
    auto a = IceAgent::NewIceAgent(loop.context(), events);
    auto b = IceAgent::NewIceAgent(loop.context(), events);
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(b.ok()) << b.error().message();
    ufrag = (*a)->localUfrag();
    pwd = (*a)->localPwd();
    other = (*b)->localUfrag();
    // mDNS names and lines of no address wait, and fail nothing.
    (*a)->addRemoteCandidate("candidate:1 1 udp 2130706431 abc.local 50000 typ host");
    (*a)->addRemoteCandidate("a=candidate:garbage");
  });
  EXPECT_FALSE(ufrag.empty());
  EXPECT_FALSE(pwd.empty());
  EXPECT_NE(ufrag, other);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace ambrel::rtc
