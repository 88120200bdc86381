#include "platform/listen.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#endif

#include "platform/socket_shim.h"

namespace ambrel {
namespace {

TEST(SplitHostPort, TakesAddressesApart) {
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

  auto second = listenTCP("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind("bind: ", 0), 0u) << second.error().message();

  closeSocket(first->handle);
  auto again = listenTCP("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(again.ok()) << "the port is free again once closed";
  if (again.ok()) closeSocket(again->handle);
}

TEST(ListenTCP, ANameListensOnItsIPv4Address) {
  auto s = listenTCP("localhost:0");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->ipv6);
  closeSocket(s->handle);
}

TEST(ListenTCP, ReportsAddressesItCannotUse) {
  auto bad = listenTCP("127.0.0.1:99999");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "the port must be a number from 0 to 65535");

  auto unknown = listenTCP("no-such-host.invalid:0");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message().rfind("no address for no-such-host.invalid: ", 0), 0u)
      << unknown.error().message();
}

TEST(StopListening, EndsListeningAndLeavesOtherSocketsAlone) {
  ASSERT_TRUE(startSockets().ok());
  auto s = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(s.ok()) << s.error().message();
  uint16_t port = boundPort(*s);

  NativeSocket plain = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(plain, kNoSocket);
  EXPECT_TRUE(stopListening(std::uintptr_t(plain)).ok()) << "a socket that doesn't listen";
  closeSocket(std::uintptr_t(plain));

#ifdef _WIN32
  // Watched as GLib watches it: a connection is signalled until the socket
  // is stopped, and none after.
  WSAEVENT event = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(static_cast<SOCKET>(s->handle), event, FD_ACCEPT), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  NativeSocket first = socket(AF_INET, SOCK_STREAM, 0);
  (void)connect(first, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_EQ(WaitForSingleObject(event, 2000), DWORD(WAIT_OBJECT_0));
  WSANETWORKEVENTS seen{};
  WSAEnumNetworkEvents(static_cast<SOCKET>(s->handle), event, &seen);  // resets event

  Error err = stopListening(s->handle);
  ASSERT_TRUE(err.ok()) << err.message();
  NativeSocket second = socket(AF_INET, SOCK_STREAM, 0);
  (void)connect(second, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_EQ(WaitForSingleObject(event, 300), DWORD(WAIT_TIMEOUT))
      << "a connection was signalled after the socket was stopped";
  closeSocket(std::uintptr_t(first));
  closeSocket(std::uintptr_t(second));
  WSACloseEvent(event);
#else
  Error err = stopListening(s->handle);
  ASSERT_TRUE(err.ok()) << err.message();
  pollfd p{static_cast<int>(s->handle), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLHUP) << p.revents;
  EXPECT_FALSE(p.revents & POLLIN) << p.revents;

  NativeSocket client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
      << "a connection reached the socket after it stopped listening";
  closeSocket(std::uintptr_t(client));
#endif
  closeSocket(s->handle);
}

}  // namespace
}  // namespace ambrel
