/*
 * Lists the interfaces through getifaddrs, which repeats an interface for each of its addresses. A
 * map from name to position gathers those entries into one NetInterface. The addresses are copied
 * out as bytes, so the result doesn't depend on the system's list once that is freed.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/netif.h"
#include "platform/os_error.h"

namespace ambrel {

Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return lastOSError("list network interfaces");
  }

  // getifaddrs gives one entry per interface and address; an interface
  // takes its place in the result where it is first seen.
  std::vector<NetInterface> out;
  std::map<std::string, size_t> index;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) {
      continue;
    }
    // try_emplace leaves an existing entry alone, so entries lo, eth0, lo give positions 0, 1, 0.
    auto [it, added] = index.try_emplace(ifa->ifa_name, out.size());
    if (added) {
      NetInterface ni;
      ni.name = ifa->ifa_name;
      ni.up = (ifa->ifa_flags & IFF_UP) != 0;
      ni.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(ni));
    }
    // Looked up by position after the push_back, which may move the elements and would leave an
    // earlier reference dangling.
    NetInterface& ni = out[it->second];

    const sockaddr* sa = ifa->ifa_addr;
    // The interface itself stays in the result, with no address from this entry.
    if (sa == nullptr) {
      continue;
    }
    InterfaceAddr addr;
    addr.hasPrefix = ifa->ifa_netmask != nullptr;
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      addr.ip.assign(b, b + 4);
    } else if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      addr.ip.assign(b, b + 16);
    } else {
      continue;  // link-layer and other entries carry no IP address
    }
    ni.addrs.push_back(std::move(addr));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace ambrel
