/*
 * Turns a textual listen address into a bound, listening socket. splitHostPort takes the text
 * apart, listenTCP resolves the host into a socket address, and the socket is then made exclusive,
 * bound and set listening, in that order. Once the socket exists, each failure closes it before
 * the error is returned.
 */
#include "platform/listen.h"

#include <charconv>
#include <cstring>

#include "platform/socket_shim.h"

namespace ambrel {

Result<HostPort> splitHostPort(std::string_view address) {
  // The last colon divides host from port: "[::1]:80" gives "[::1]" and "80". "::1:80" gives
  // "::1", refused below because its colons aren't in brackets.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error("too many colons in address (write an IPv6 address in brackets)");
  }
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars takes no sign here and may stop early, so "80x" is caught by the end check. The
  // length check refuses "000080", whose value would fit.
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() ||
      number > 65535) {
    return Error("the port must be a number from 0 to 65535");
  }
  return HostPort{std::string(host), static_cast<uint16_t>(number)};
}

Result<ListeningSocket> listenTCP(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp.ok()) return hp.error();
  if (Error err = startSockets(); !err.ok()) return err;

  sockaddr_storage addr{};
  socklen_t addrLen = sizeof(sockaddr_in);
  if (hp->host.empty()) {
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    in.sin_port = htons(hp->port);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port = std::to_string(hp->port);
    int rc = getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || !found) {
      return Error("no address for " + hp->host + ": " +
                   (rc != 0 ? resolveErrorText(rc) : std::string("none found")));
    }
    const addrinfo* pick = found;
    // Without an IPv4 entry, the first result stays picked.
    for (const addrinfo* a = found; a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    }
    // Copied out because freeaddrinfo releases the list that pick points into.
    std::memcpy(&addr, pick->ai_addr, pick->ai_addrlen);
    addrLen = static_cast<socklen_t>(pick->ai_addrlen);
    freeaddrinfo(found);
  }

  NativeSocket s = socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return lastSocketError("socket");
  auto handle = static_cast<std::uintptr_t>(s);
  // The error is built as the argument, before closeSocket runs and can overwrite the system's
  // last error.
  auto fail = [&](Error err) {
    closeSocket(handle);
    return err;
  };
  if (Error err = holdAddressExclusively(handle); !err.ok()) return fail(err);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0)
    return fail(lastSocketError("bind"));
  if (listen(s, SOMAXCONN) != 0) return fail(lastSocketError("listen"));
  return ListeningSocket{handle, addr.ss_family == AF_INET6};
}

}  // namespace ambrel
