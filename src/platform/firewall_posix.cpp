// Without Windows Firewall there is nothing to find and nothing to change.
#include "platform/firewall.h"

namespace ambrel {

namespace {

const Error errNoWindowsFirewall("Only Windows has a firewall that Ambrel can change.");

class NoFirewall : public Firewall {
 public:
  FirewallFinding check(const std::string&, const std::string&) override { return {}; }
  Error allowPhones() override { return errNoWindowsFirewall; }
};

}  // namespace

std::unique_ptr<Firewall> Firewall::NewFirewall() { return std::make_unique<NoFirewall>(); }

Error addAllowRules(const ContextPtr&, const std::string&) { return errNoWindowsFirewall; }

}  // namespace ambrel
