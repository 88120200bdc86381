/*
 * Turns a finding into words, decides whether it can be mended, and builds the netsh argument
 * lists that mend it, all without calling the system. The scripted firewall holds one finding
 * behind a mutex and puts it through the same firewallFixable test, so a successful allowPhones
 * changes what the next check returns.
 */
#include "platform/firewall.h"

#include <fmt/format.h>

#include "base/mutex.h"

namespace ambrel {

const Error errChangeRefused("Windows didn't allow the change.");

std::string firewallText(const FirewallFinding& f) {
  using Kind = FirewallFinding::Kind;
  switch (f.kind) {
    case Kind::None:
      return "";
    case Kind::PublicNetwork: {
      const char* medium = f.wifi ? "Wi-Fi" : "Ethernet";
      if (f.network.empty()) {
        return fmt::format(
            "Windows treats this computer's network as Public, so phones can't connect. Make it "
            "Private: Settings › Network & internet › {} › Network profile type › Private.",
            medium);
      }
      // The name fills {0} twice, once as the network and once as a step in the Settings path:
      // "Church Guest" over Wi-Fi gives "› Wi-Fi › Church Guest ›".
      return fmt::format(
          "Windows treats the network “{0}” as Public, so phones can't connect. Make it Private: "
          "Settings › Network & internet › {1} › {0} › Network profile type › Private.",
          f.network, medium);
    }
    case Kind::Blocked:
      return "Windows Firewall blocks the audio server, so phones can't connect.";
    case Kind::NotAllowed:
      return "Windows Firewall doesn't let phones reach the audio server yet.";
  }
  // Reached only when kind holds a value outside the enum; with no default case, compilers can
  // warn about a Kind that has no text.
  return "";
}

bool firewallFixable(const FirewallFinding& f) {
  return f.kind == FirewallFinding::Kind::Blocked || f.kind == FirewallFinding::Kind::NotAllowed;
}

std::vector<std::vector<std::string>> allowRuleCommands(const std::string& serverPath) {
  // Left unquoted even when the path holds spaces, because each entry is one whole argument.
  const std::string program = "program=" + serverPath;
  // The delete has to stay first: it matches by program, so run later it would also remove the
  // rules added below.
  std::vector<std::vector<std::string>> commands = {
      {"advfirewall", "firewall", "delete", "rule", "name=all", "dir=in", program}};
  struct Port {
    const char* protocol;
    int port;
  };
  for (Port p : {Port{"TCP", 7880}, Port{"TCP", 7881}, Port{"UDP", 7882}}) {
    commands.push_back({"advfirewall", "firewall", "add", "rule",
                        fmt::format("name=Ambrel media server {} {}", p.protocol, p.port), "dir=in",
                        "action=allow", program, "enable=yes", "profile=domain,private",
                        fmt::format("protocol={}", p.protocol),
                        fmt::format("localport={}", p.port)});
  }
  return commands;
}

namespace {

// The end-to-end tests' stand-in: one finding, which a successful fix clears.
class ScriptedFirewall : public Firewall {
 public:
  ScriptedFirewall(FirewallFinding finding, bool refuse)
      : finding_(std::move(finding)), refuse_(refuse) {}

  FirewallFinding check(const std::string&, const std::string&) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return finding_;
  }

  Error allowPhones() override EXCLUDES(mu_) {
    // refuse_ is const, so it is read without the lock, and a refusal leaves the finding as it
    // was.
    if (refuse_) return errChangeRefused;
    MutexLock lock(mu_);
    // A PublicNetwork finding stays in place, yet the call still reports success.
    if (firewallFixable(finding_)) finding_ = {};
    return Error();
  }

 private:
  Mutex mu_;
  FirewallFinding finding_ GUARDED_BY(mu_);
  const bool refuse_;
};

}  // namespace

std::unique_ptr<Firewall> Firewall::scripted(std::string_view name) {
  using Kind = FirewallFinding::Kind;
  auto make = [](FirewallFinding f, bool refuse) {
    return std::make_unique<ScriptedFirewall>(std::move(f), refuse);
  };
  if (name == "public") return make({Kind::PublicNetwork, "Church Guest", true}, false);
  if (name == "blocked") return make({Kind::Blocked}, false);
  if (name == "not-allowed") return make({Kind::NotAllowed}, false);
  if (name == "refused") return make({Kind::NotAllowed}, true);
  return nullptr;
}

}  // namespace ambrel
