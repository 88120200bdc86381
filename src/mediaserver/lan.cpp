/*
 * Finds the private IPv4 address to use for this computer on its local network. lanIP lists the
 * interfaces, candidates keeps the usable addresses, and pickLAN orders them by rankInterface and
 * formats the first. The rank only orders: a poorly ranked interface still wins when it is alone.
 * A failed listing and an empty result both come out as an empty string.
 */
#include "base/strings.h"
#include "mediaserver/lan.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace ambrel {

namespace {

// The IPv4 form of an address: 4 bytes as they are, or the last four of an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d). False for any other address.
bool ipv4Of(const std::vector<uint8_t>& ip, std::array<uint8_t, 4>& out) {
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), out.begin());
    return true;
  }
  if (ip.size() == 16) {
    for (int i = 0; i < 10; ++i) {
      if (ip[i] != 0) {
        return false;
      }
    }
    if (ip[10] != 0xff || ip[11] != 0xff) {
      return false;
    }
    std::copy(ip.begin() + 12, ip.end(), out.begin());
    return true;
  }
  return false;
}

bool isPrivate(const std::array<uint8_t, 4>& ip) {
  // The mask keeps the upper four bits of the second byte, which covers 16 to 31: 31 & 0xf0 is 16,
  // but 32 & 0xf0 is 32.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

}  // namespace

std::vector<cand> candidates(const std::vector<NetInterface>& interfaces) {
  std::vector<cand> out;
  for (const NetInterface& ni : interfaces) {
    if (!ni.up || ni.loopback || ni.addrsFailed) {
      continue;
    }
    for (const InterfaceAddr& a : ni.addrs) {
      std::array<uint8_t, 4> v4{};
      if (!a.hasPrefix || !ipv4Of(a.ip, v4) || !isPrivate(v4)) {
        continue;
      }
      out.push_back(cand{ni.name, v4});
    }
  }
  return out;
}

std::string lanIP() {
  auto interfaces = listInterfaces();
  if (!interfaces.ok()) {
    return "";
  }
  return pickLAN(candidates(interfaces.value()));
}

std::string pickLAN(std::vector<cand> cands) {
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) {
    return rankInterface(a.name) < rankInterface(b.name);
  });
  if (cands.empty()) {
    return "";
  }
  const auto& ip = cands.front().ip;
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

int rankInterface(const std::string& name) {
  const std::string lower = lowerASCII(name);
  const std::string_view n = lower;
  // These prefixes are tried before the tunnel and virtual tests, so the order decides:
  // "eth-virtual" gets 0 although it contains "virtual".
  for (std::string_view p : {"en", "eth", "wi-fi", "wlan", "ethernet"}) {
    if (n.starts_with(p)) {
      return 0;
    }
  }
  for (std::string_view p : {"utun", "tun", "docker", "bridge", "vmnet"}) {
    if (n.starts_with(p)) {
      return 2;
    }
  }
  if (n.find("virtual") != std::string_view::npos) {
    return 2;
  }
  return 1;
}

}  // namespace ambrel
