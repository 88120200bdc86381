/*
 * Checks address splitting from tables of good and bad texts, then opens real sockets through
 * listenTCP. Those tests ask for port 0, so the system picks a free one and no fixed number can
 * clash; a successful listener is closed by the test that opened it.
 */
#include "platform/listen.h"

#include <gtest/gtest.h>

#include "platform/socket_shim.h"

namespace ambrel {
namespace {

TEST(SplitHostPort, TakesAddressesApart) {
  // Port 0 and an empty host are valid, brackets are dropped, and an IPv6 zone such as "%eth0"
  // stays part of the host.
  struct Case {
    std::string address, host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:4457", "127.0.0.1", 4457},
      {"localhost:0", "localhost", 0},
      {":80", "", 80},
      {"[::1]:65535", "::1", 65535},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", 1},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.address);
    ASSERT_TRUE(hp.ok()) << c.address << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.address;
    EXPECT_EQ(hp->port, c.port) << c.address;
  }
}

TEST(SplitHostPort, SaysWhatIsWrong) {
  // The ports cover each way to fail: empty, one above the range, not a number, signed, and six
  // digits long although the value is 80.
  struct Case {
    std::string address, error;
  } cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"", "missing port in address"},
      {"::1:80", "too many colons in address (write an IPv6 address in brackets)"},
      {"127.0.0.1:", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:65536", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:http", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:-1", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:+80", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:000080", "the port must be a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.address);
    ASSERT_FALSE(hp.ok()) << c.address;
    EXPECT_EQ(hp.error().message(), c.error) << c.address;
  }
}

// The port a listening socket was given.
uint16_t boundPort(const ListeningSocket& s) {
  // The storage is large enough for either family, and the family filled in by getsockname decides
  // where the port is read.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(static_cast<NativeSocket>(s.handle), reinterpret_cast<sockaddr*>(&addr), &len);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

TEST(ListenTCP, HoldsTheAddressAgainstASecondListener) {
  auto first = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(first->ipv6);
  uint16_t port = boundPort(*first);
  ASSERT_NE(port, 0);

  // Names the port that the first listener was given, so it must collide while that one is open.
  auto second = listenTCP("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(second.ok());
  // rfind from position 0 matches only at the start: the failure has to come from bind, not from a
  // later step.
  EXPECT_EQ(second.error().message().rfind("bind: ", 0), 0u) << second.error().message();

  closeSocket(first->handle);
  auto again = listenTCP("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(again.ok()) << "the port is free again once closed";
  if (again.ok()) closeSocket(again->handle);
}

TEST(ListenTCP, ANameListensOnItsIPv4Address) {
  auto s = listenTCP("localhost:0");
  ASSERT_TRUE(s.ok()) << s.error().message();
  // "localhost" may resolve to ::1 as well, and the IPv4 address must win whatever the order.
  EXPECT_FALSE(s->ipv6);
  closeSocket(s->handle);
}

TEST(ListenTCP, ReportsAddressesItCannotUse) {
  auto bad = listenTCP("127.0.0.1:99999");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "the port must be a number from 0 to 65535");

  // The .invalid domain is reserved and never resolves. Only the prefix is compared, as the
  // resolver's words differ between systems.
  auto unknown = listenTCP("no-such-host.invalid:0");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message().rfind("no address for no-such-host.invalid: ", 0), 0u)
      << unknown.error().message();
}

}  // namespace
}  // namespace ambrel
