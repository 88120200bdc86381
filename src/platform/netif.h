// Network interfaces as the system lists them (getifaddrs on POSIX,
// GetAdaptersAddresses on Windows, where the name is the friendly name).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ambrel {

struct InterfaceAddr {
  bool hasPrefix = false;   // an interface address with its network mask
  std::vector<uint8_t> ip;  // 4 or 16 bytes
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddr> addrs;  // in the system's order
  bool addrsFailed = false;          // the address query of this interface failed
  // Windows: the adapter's GUID as "{...}" (AdapterName) and whether it is a
  // Wi-Fi adapter. Elsewhere "" and false.
  std::string adapterId;
  bool wireless = false;
};

// In the system's order; an error when the enumeration fails.
Result<std::vector<NetInterface>> listInterfaces();

}  // namespace ambrel
