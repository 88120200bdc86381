/*
 * Pins the exact texts, the netsh arguments and the scripted firewalls, then asks the real system.
 * The first three tests need nothing from the machine, so they compare whole values. The last
 * depends on the computer it runs on, so on Windows it checks only that the finding and its text
 * agree.
 */
#include "platform/firewall.h"

#include <gtest/gtest.h>

#include "platform/netif.h"
#include "platform/process.h"
#include "platform/system.h"

namespace ambrel {
namespace {

using Kind = FirewallFinding::Kind;

// Covers each Kind, and for PublicNetwork both media and a missing name, where the text drops the
// name from the sentence and from the Settings path. The wording is compared in full, so a change
// to any text has to be made here too.
TEST(Firewall, EachFindingHasItsText) {
  struct Case {
    FirewallFinding finding;
    bool fixable;
    const char* text;
  } cases[] = {
      {{}, false, ""},
      {{Kind::PublicNetwork, "Church Guest", true}, false,
       "Windows treats the network “Church Guest” as Public, so phones can't connect. Make it "
       "Private: Settings › Network & internet › Wi-Fi › Church Guest › Network profile type › "
       "Private."},
      {{Kind::PublicNetwork, "Network 2", false}, false,
       "Windows treats the network “Network 2” as Public, so phones can't connect. Make it "
       "Private: Settings › Network & internet › Ethernet › Network 2 › Network profile type › "
       "Private."},
      {{Kind::PublicNetwork, "", true}, false,
       "Windows treats this computer's network as Public, so phones can't connect. Make it "
       "Private: Settings › Network & internet › Wi-Fi › Network profile type › Private."},
      {{Kind::Blocked}, true, "Windows Firewall blocks the audio server, so phones can't connect."},
      {{Kind::NotAllowed}, true, "Windows Firewall doesn't let phones reach the audio server yet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(firewallText(c.finding), c.text);
    EXPECT_EQ(firewallFixable(c.finding), c.fixable);
  }
  EXPECT_EQ(kAllowPhonesLabel, "Allow phones to connect");
  EXPECT_EQ(errChangeRefused.message(), "Windows didn't allow the change.");
}

TEST(Firewall, TheRulesAreExactlyTheInstallersNetshCommands) {
  const std::string server = R"(C:\Program Files\Ambrel\livekit-server.exe)";
  const std::string program = "program=" + server;
  // Vectors compare element by element, so the order of commands and of the arguments within each
  // is part of what is checked.
  const std::vector<std::vector<std::string>> want = {
      {"advfirewall", "firewall", "delete", "rule", "name=all", "dir=in", program},
      {"advfirewall", "firewall", "add", "rule", "name=Ambrel media server TCP 7880", "dir=in",
       "action=allow", program, "enable=yes", "profile=domain,private", "protocol=TCP",
       "localport=7880"},
      {"advfirewall", "firewall", "add", "rule", "name=Ambrel media server TCP 7881", "dir=in",
       "action=allow", program, "enable=yes", "profile=domain,private", "protocol=TCP",
       "localport=7881"},
      {"advfirewall", "firewall", "add", "rule", "name=Ambrel media server UDP 7882", "dir=in",
       "action=allow", program, "enable=yes", "profile=domain,private", "protocol=UDP",
       "localport=7882"},
  };
  const auto commands = allowRuleCommands(server);
  EXPECT_EQ(commands, want);

  // What netsh's command line reads once the arguments are quoted for
  // Windows: the same words the installer writes, quotes around each
  // argument that holds a space.
  auto line = [](const std::vector<std::string>& args) {
    // Each argument is quoted separately and then joined with a space, so a path with spaces still
    // reaches netsh as one argument.
    std::string out = "netsh";
    for (const auto& a : args) out += " " + quoteWindowsArg(a);
    return out;
  };
  // Stops the test here if the count is wrong, since the indexes 0 and 3 below would otherwise
  // read past the end.
  ASSERT_EQ(commands.size(), 4u);
  // The quotes go around the whole argument, "program=" included; dir=in has no space and stays
  // bare.
  EXPECT_EQ(line(commands[0]),
            R"(netsh advfirewall firewall delete rule name=all dir=in "program=C:\Program Files\Ambrel\livekit-server.exe")");
  EXPECT_EQ(line(commands[3]),
            R"(netsh advfirewall firewall add rule "name=Ambrel media server UDP 7882" dir=in action=allow "program=C:\Program Files\Ambrel\livekit-server.exe" enable=yes profile=domain,private protocol=UDP localport=7882)");
}

// Each case checks the finding before and after one allowPhones call on a fresh firewall. "public"
// shows that success doesn't imply a cleared finding: the call returns no error and the network is
// still Public.
TEST(Firewall, TheStandInsOfTheTests) {
  struct Case {
    const char* name;
    FirewallFinding before;
    bool refused;
    FirewallFinding after;
  } cases[] = {
      {"public", {Kind::PublicNetwork, "Church Guest", true}, false,
       {Kind::PublicNetwork, "Church Guest", true}},
      {"blocked", {Kind::Blocked}, false, {}},
      {"not-allowed", {Kind::NotAllowed}, false, {}},
      {"refused", {Kind::NotAllowed}, true, {Kind::NotAllowed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fw = Firewall::scripted(c.name);
    ASSERT_NE(fw, nullptr);
    EXPECT_EQ(fw->check("10.0.0.5", "/x/livekit-server"), c.before);
    Error err = fw->allowPhones();
    // Checked in both directions: the refusal must appear for "refused" and for no other name.
    EXPECT_EQ(err.is(errChangeRefused), c.refused);
    if (!c.refused) {
      EXPECT_TRUE(err.ok()) << err.message();
    }
    EXPECT_EQ(fw->check("10.0.0.5", "/x/livekit-server"), c.after);
  }
  // An unknown name gives nullptr and not a firewall without findings, so a mistyped name can be
  // noticed.
  EXPECT_EQ(Firewall::scripted("open"), nullptr);
  EXPECT_EQ(Firewall::scripted(""), nullptr);
}

// The system's own answer, for every address of this computer: on Windows
// (and under wine, whose COM may lack these interfaces) any finding will
// do as long as asking doesn't fail; elsewhere there is none.
TEST(Firewall, TheSystemCanBeAskedAboutEveryAddress) {
  // Starts with inputs that may match no adapter: loopback, empty, malformed, and an address from
  // a range reserved for documentation. The computer's own addresses are added to these.
  std::vector<std::string> addresses = {"127.0.0.1", "", "not an address", "192.0.2.1"};
  auto interfaces = listInterfaces();
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().message();
  for (const NetInterface& ni : interfaces.value()) {
    for (const InterfaceAddr& a : ni.addrs) {
      if (a.ip.size() != 4) continue;
      addresses.push_back(std::to_string(a.ip[0]) + "." + std::to_string(a.ip[1]) + "." +
                          std::to_string(a.ip[2]) + "." + std::to_string(a.ip[3]));
    }
  }
  auto self = executablePath();
  // The test's own executable serves as the server path, which gives check a real full path
  // without needing a media server.
  ASSERT_TRUE(self.ok());
  auto fw = Firewall::NewFirewall();
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    FirewallFinding f = fw->check(address, self.value());
    // An empty executable suffix is taken to mean a system other than Windows, where the finding
    // must equal the default one.
    if (kExeSuffix[0] == '\0') {
      EXPECT_EQ(f, FirewallFinding{});
    } else {
      // The text must be empty exactly when the kind is None, so a finding without words fails,
      // and so do words without a finding.
      EXPECT_EQ(firewallText(f).empty(), f.kind == Kind::None) << firewallText(f);
    }
  }
}

}  // namespace
}  // namespace ambrel
