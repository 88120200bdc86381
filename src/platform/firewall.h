// What keeps phones on the LAN from reaching the media server through this
// computer's own defences, and the one fix Ambrel can make itself. One
// implementation per platform:
//
// Windows (firewall_win.cpp): asks the Network List Manager for the category
// of the network that holds the LAN address, and Windows Firewall
// (INetFwPolicy2) whether it is on for that network's profile and which of
// its inbound rules name livekit-server.exe; reading them needs no
// administrator. The fix runs Ambrel.exe again, elevated (a UAC prompt), with
// the hidden option -allow-phones, which puts Ambrel's own rules in place of
// those of livekit-server.exe with netsh.
// Elsewhere (firewall_posix.cpp): nothing is asked, so there is no finding,
// and there is nothing to fix.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ambrel {

struct FirewallFinding {
  enum class Kind {
    None,           // nothing found (or the system couldn't be asked)
    PublicNetwork,  // the LAN is a network Windows calls Public
    Blocked,        // a rule blocks the media server
    NotAllowed,     // no rule lets phones reach the media server
  };
  Kind kind = Kind::None;
  std::string network;  // PublicNetwork: the network's name as Windows shows it
  bool wifi = false;    // PublicNetwork: the network is reached over Wi-Fi
  bool operator==(const FirewallFinding&) const = default;
};

// The finding in the words the settings page and the log use; "" for None.
std::string firewallText(const FirewallFinding& f);
// Whether Firewall::allowPhones can mend it (Blocked and NotAllowed).
bool firewallFixable(const FirewallFinding& f);

// The label of the button that mends a fixable finding.
inline constexpr std::string_view kAllowPhonesLabel = "Allow phones to connect";

// What allowPhones returns when the user turns the UAC prompt down.
// Message: "Windows didn't allow the change."
extern const Error errChangeRefused;

class Firewall {
 public:
  // The system's. Make one at start-up.
  static std::unique_ptr<Firewall> NewFirewall();
  // A stand-in for the end-to-end tests, by name, or nullptr for an unknown
  // one. It ignores the address and the path:
  //   "public"       the Public Wi-Fi network "Church Guest"
  //   "blocked"      a block rule; allowPhones mends it
  //   "not-allowed"  no allow rule; allowPhones mends it
  //   "refused"      no allow rule; allowPhones fails with errChangeRefused
  static std::unique_ptr<Firewall> scripted(std::string_view name);

  virtual ~Firewall() = default;

  // What keeps phones from the media server at serverPath (the full path of
  // livekit-server) that announces lanAddress. Never fails: where the
  // system can't be asked, the answer is no finding. May take a moment (it
  // reads every firewall rule): keep it off request paths. Any thread.
  virtual FirewallFinding check(const std::string& lanAddress, const std::string& serverPath) = 0;

  // Asks the user (a UAC prompt) to let Ambrel put its allow rules in place
  // and waits for that, up to a limit. The error's message is for the
  // settings page. Any thread; blocks while the prompt is up.
  virtual Error allowPhones() = 0;
};

// The netsh argument lists (after the program's name) that give phones the
// media server at serverPath: the first deletes every inbound rule of that
// program (a block rule left by the firewall's prompt, and earlier copies of
// these), the three others allow its signalling (TCP 7880), its media over
// TCP (7881) and over UDP (7882) on Domain and Private networks.
std::vector<std::vector<std::string>> allowRuleCommands(const std::string& serverPath);

// The elevated run of -allow-phones: runs allowRuleCommands(serverPath)
// with Windows' own netsh (from the system folder, never from PATH), each
// under ctx. The delete may find nothing to delete; an add that fails is
// the error. Elsewhere an error at once.
Error addAllowRules(const ContextPtr& ctx, const std::string& serverPath);

}  // namespace ambrel
