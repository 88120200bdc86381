// Choosing this computer's address on the local network: the one that the
// media server announces and that phones use to reach it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/netif.h"

namespace ambrel {

// One candidate address: the interface's name as the system gives it (on
// Windows the adapter's friendly name) and a private IPv4 address.
struct cand {
  std::string name;
  std::array<uint8_t, 4> ip{};
};

// This computer's LAN address in dotted-decimal form, or "" when it has none
// (or the interfaces can't be listed). Keeps no state; any thread may call it.
std::string lanIP();

// The candidates among interfaces, in their order: the private IPv4 addresses
// (10/8, 172.16/12, 192.168/16; IPv4-mapped IPv6 included) with a network
// prefix, of interfaces that are up and not loopback.
std::vector<cand> candidates(const std::vector<NetInterface>& interfaces);

// The address of the best-ranked candidate, the earliest among equals;
// "" for an empty list.
std::string pickLAN(std::vector<cand> cands);

// 0 for wired and Wi-Fi adapters, 2 for tunnels, container bridges and
// virtual adapters, 1 for anything else.
int rankInterface(const std::string& name);

}  // namespace ambrel
