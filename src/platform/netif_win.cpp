// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <string>

#include "platform/netif.h"
#include "platform/os_error.h"
#include "platform/wide_win.h"

namespace ambrel {

namespace {

// Appends the IP address of sa (IPv4 or IPv6) to out; other families are left out.
void appendAddr(const SOCKET_ADDRESS& sa, bool hasPrefix, std::vector<InterfaceAddr>& out) {
  const sockaddr* p = sa.lpSockaddr;
  if (p == nullptr) {
    return;
  }
  InterfaceAddr addr;
  addr.hasPrefix = hasPrefix;
  if (p->sa_family == AF_INET && sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(p);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    addr.ip.assign(b, b + 4);
  } else if (p->sa_family == AF_INET6 &&
             sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(p);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    addr.ip.assign(b, b + 16);
  } else {
    return;
  }
  out.push_back(std::move(addr));
}

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 15000;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The adapter list may grow between the sizing call and the real one.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  std::vector<NetInterface> out;
  if (rc == ERROR_NO_DATA) {
    return out;
  }
  if (rc != NO_ERROR) {
    return osError("list network interfaces", static_cast<int>(rc));
  }

  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface ni;
    ni.name = a->FriendlyName ? fromWide(a->FriendlyName) : std::string();
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    ni.adapterId = a->AdapterName ? a->AdapterName : "";
    ni.wireless = a->IfType == IF_TYPE_IEEE80211;
    // Unicast addresses come with their on-link prefix length, so they
    // count as interface addresses with a network mask; anycast ones don't.
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      appendAddr(u->Address, true, ni.addrs);
    }
    for (auto* any = a->FirstAnycastAddress; any != nullptr; any = any->Next) {
      appendAddr(any->Address, false, ni.addrs);
    }
    out.push_back(std::move(ni));
  }
  return out;
}

}  // namespace ambrel
