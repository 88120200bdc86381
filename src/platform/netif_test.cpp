/*
 * Runs listInterfaces on the machine's real interfaces and expects a loopback interface that is up
 * and holds 127.0.0.1.
 */
#include "platform/netif.h"

#include <gtest/gtest.h>

#include <set>

namespace ambrel {
namespace {

TEST(NetifTest, ListsTheLoopbackInterfaceOnce) {
  auto list = listInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::set<std::string> names;
  const NetInterface* lo = nullptr;
  for (const NetInterface& ni : list.value()) {
    // insert reports false for a name already seen, which would mean that entries weren't merged.
    EXPECT_TRUE(names.insert(ni.name).second) << "listed twice: " << ni.name;
    for (const InterfaceAddr& a : ni.addrs) {
      EXPECT_TRUE(a.ip.size() == 4 || a.ip.size() == 16) << ni.name;
    }
    if (ni.loopback) {
      lo = &ni;
    }
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->up);
  bool has127 = false;
  for (const InterfaceAddr& a : lo->addrs) {
    if (a.ip == std::vector<uint8_t>{127, 0, 0, 1}) {
      // Finding the address isn't enough: it must have come with its network mask.
      has127 = a.hasPrefix;
    }
  }
  EXPECT_TRUE(has127);
}

}  // namespace
}  // namespace ambrel
