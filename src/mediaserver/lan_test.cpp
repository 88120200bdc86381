/*
 * Checks the choice of a LAN address on made-up interface lists, so the results don't depend on
 * the network of the machine that runs the tests. Small builders turn dotted text into address
 * bytes and wrap them into interfaces that are up, down or loopback. The first test runs
 * candidates and pickLAN together, as lanIP does; the other two look at candidates and
 * rankInterface alone, so a failure there points at the filter or the ranking.
 */
#include "mediaserver/lan.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace ambrel {
namespace {

std::vector<uint8_t> v4(const char* dotted) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // A malformed text fails the test here but still returns bytes, with 0 for the parts not read.
  // Ranges aren't checked: 256 would become 0 in the casts below.
  EXPECT_EQ(std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << dotted;
  return {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
}

// ::ffff:a.b.c.d
std::vector<uint8_t> mapped(const char* dotted) {
  // Ten zero bytes, two of 0xff and the four of the IPv4 address make the 16 bytes that ipv4Of
  // looks for.
  std::vector<uint8_t> ip(10, 0);
  ip.push_back(0xff);
  ip.push_back(0xff);
  auto tail = v4(dotted);
  ip.insert(ip.end(), tail.begin(), tail.end());
  return ip;
}

InterfaceAddr withPrefix(std::vector<uint8_t> ip) {
  return InterfaceAddr{true, std::move(ip)};
}
// An address without a known prefix, which candidates must skip even when its bytes are private
// IPv4.
InterfaceAddr bare(std::vector<uint8_t> ip) {
  return InterfaceAddr{false, std::move(ip)};
}

NetInterface up(std::string name, std::vector<InterfaceAddr> addrs) {
  NetInterface ni;
  ni.name = std::move(name);
  ni.up = true;
  ni.addrs = std::move(addrs);
  return ni;
}

NetInterface down(std::string name, std::vector<InterfaceAddr> addrs) {
  // Starts from an interface that is up and changes one flag, so that flag alone can explain why
  // candidates drops it.
  NetInterface ni = up(std::move(name), std::move(addrs));
  ni.up = false;
  return ni;
}

NetInterface loopback(std::string name, std::vector<InterfaceAddr> addrs) {
  NetInterface ni = up(std::move(name), std::move(addrs));
  ni.loopback = true;
  return ni;
}

TEST(LanTest, ChoosesTheAddressPhonesCanReach) {
  std::vector<uint8_t> fe80 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 1};
  std::vector<uint8_t> v6private = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  // The name is preferred and the address private, so only addrsFailed can keep this one from
  // being chosen.
  NetInterface failed = up("Wi-Fi", {withPrefix(v4("192.168.1.40"))});
  failed.addrsFailed = true;

  struct Case {
    const char* what;
    std::vector<NetInterface> interfaces;
    std::string want;
  };
  const Case cases[] = {
      {"equal ranks keep the system's order",
       {up("Ethernet", {withPrefix(v4("192.168.1.20"))}),
        up("Wi-Fi", {withPrefix(v4("10.0.0.5"))})},
       "192.168.1.20"},
      {"a virtual adapter yields to Wi-Fi",
       {up("VirtualBox Host-Only Network", {withPrefix(v4("192.168.56.1"))}),
        up("Wi-Fi", {withPrefix(v4("192.168.1.30"))})},
       "192.168.1.30"},
      {"a neutral interface yields to Ethernet",
       {up("Bluetooth Network Connection", {withPrefix(v4("192.168.44.1"))}),
        up("Ethernet", {withPrefix(v4("10.1.2.3"))})},
       "10.1.2.3"},
      {"a container bridge yields to eth1",
       {up("docker0", {withPrefix(v4("172.18.0.1"))}), up("eth1", {withPrefix(v4("10.77.0.2"))})},
       "10.77.0.2"},
      {"only a neutral interface",
       {up("Local Area Connection", {withPrefix(v4("10.9.8.7"))})},
       "10.9.8.7"},
      {"only an avoided interface", {up("docker0", {withPrefix(v4("172.17.0.1"))})}, "172.17.0.1"},
      {"a down interface gives nothing",
       {down("Ethernet", {withPrefix(v4("192.168.1.20"))}),
        up("docker0", {withPrefix(v4("172.17.0.1"))})},
       "172.17.0.1"},
      {"the loopback interface gives nothing",
       {loopback("lo", {withPrefix(v4("10.0.0.1")), withPrefix(v4("127.0.0.1"))})},
       ""},
      {"an interface whose addresses can't be read gives nothing", {failed}, ""},
      {"link-local only", {up("Ethernet", {withPrefix(v4("169.254.10.20"))})}, ""},
      {"shared address space only", {up("Ethernet", {withPrefix(v4("100.64.1.1"))})}, ""},
      {"public only", {up("Ethernet", {withPrefix(v4("8.8.4.4"))})}, ""},
      {"top of 172.16/12 is private",
       {up("eth0", {withPrefix(v4("172.31.255.254"))})},
       "172.31.255.254"},
      {"172.32.0.1 is not private", {up("eth0", {withPrefix(v4("172.32.0.1"))})}, ""},
      {"just below 172.16/12 is not private", {up("eth0", {withPrefix(v4("172.15.255.255"))})}, ""},
      {"192.169 is not private", {up("eth0", {withPrefix(v4("192.169.0.1"))})}, ""},
      {"IPv6 only", {up("Ethernet", {withPrefix(fe80), withPrefix(v6private)})}, ""},
      {"IPv4-mapped IPv6 with prefix counts",
       {up("Ethernet", {withPrefix(fe80), withPrefix(mapped("192.168.7.8"))})},
       "192.168.7.8"},
      {"an address without its prefix is skipped",
       {up("Ethernet", {bare(v4("192.168.1.20")), bare(mapped("192.168.1.21"))}),
        up("Local Area Connection", {withPrefix(v4("10.0.0.9"))})},
       "10.0.0.9"},
      {"two addresses on one interface: the first",
       {up("en0", {withPrefix(v4("8.8.8.8")), withPrefix(v4("192.168.0.10")),
                   withPrefix(v4("192.168.0.11"))})},
       "192.168.0.10"},
      {"no interfaces", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pickLAN(candidates(c.interfaces)), c.want) << c.what;
  }
  EXPECT_EQ(pickLAN({}), "");
}

TEST(LanTest, CandidatesKeepNamesAndOrder) {
  // Each address becomes an entry of its own under its interface's name, and the mapped one comes
  // out as plain IPv4 bytes.
  auto got = candidates({up("Wi-Fi", {withPrefix(v4("10.0.0.5")), withPrefix(v4("192.168.2.2"))}),
                         up("Ethernet 2", {withPrefix(mapped("172.16.0.1"))})});
  // Stops the test on a wrong count, because the lines below index into got.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "Wi-Fi");
  EXPECT_EQ(got[0].ip, (std::array<uint8_t, 4>{10, 0, 0, 5}));
  EXPECT_EQ(got[1].ip, (std::array<uint8_t, 4>{192, 168, 2, 2}));
  EXPECT_EQ(got[2].name, "Ethernet 2");
  EXPECT_EQ(got[2].ip, (std::array<uint8_t, 4>{172, 16, 0, 1}));
}

TEST(LanTest, RankInterface) {
  struct Case {
    const char* name;
    int want;
  };
  // Near misses show the limits: "vEthernet (Default Switch)" starts with "v" and lacks "virtual",
  // and "wl0" doesn't reach "wlan", so both get 1. "Hyper-V Virtual Ethernet Adapter" gets 2,
  // because "ethernet" counts only at the start.
  const Case cases[] = {
      {"Ethernet", 0},
      {"Ethernet 2", 0},
      {"Wi-Fi", 0},
      {"WI-FI 3", 0},
      {"eth0", 0},
      {"en0", 0},
      {"enp3s0", 0},
      {"wlan0", 0},
      {"eth-virtual", 0},  // the preferred tests come first
      {"VirtualBox Host-Only Network", 2},
      {"Hyper-V Virtual Ethernet Adapter", 2},
      {"docker0", 2},
      {"utun3", 2},
      {"tun0", 2},
      {"tap-virtual", 2},
      {"bridge100", 2},
      {"vmnet8", 2},
      {"Bluetooth Network Connection", 1},
      {"Local Area Connection", 1},
      {"vEthernet (Default Switch)", 1},
      {"wl0", 1},
      {"", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rankInterface(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ambrel
