// Listening TCP sockets that no other program can share, such as the
// settings address, which is also the single-instance lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel {

// A listen address taken apart. host is "" (every IPv4 address), an IP
// address (an IPv6 one without its brackets) or a name.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits "host:port", "[ipv6]:port" or ":port". Fails with "missing port in
// address", "too many colons in address (write an IPv6 address in
// brackets)" or "the port must be a number from 0 to 65535".
Result<HostPort> splitHostPort(std::string_view address);

// A socket that is bound and listening; its owner closes it with closeSocket.
// handle is the native handle (a SOCKET on Windows, a descriptor elsewhere).
struct ListeningSocket {
  std::uintptr_t handle = 0;
  bool ipv6 = false;
};

// Listens on address (as splitHostPort takes it): a name is resolved and its
// first IPv4 address taken when it has one, as browsers on this computer try
// those first; the address is held exclusively (holdAddressExclusively). On
// failure: splitHostPort's message, "no address for <host>: ...", or
// "socket: ", "bind: " or "listen: " followed by the system's words.
Result<ListeningSocket> listenTCP(std::string_view address);
void closeSocket(std::uintptr_t handle);

// Sets, on a TCP socket that is open but not yet bound, the options that make
// its address its own once bound: on Windows SO_EXCLUSIVEADDRUSE (no other
// socket may bind the port, not even with SO_REUSEADDR); elsewhere
// SO_REUSEADDR, which lets a restarted program take the port back from
// connections still closing while a second listener is still refused.
Error holdAddressExclusively(std::uintptr_t socket);

}  // namespace ambrel
