// Windows Firewall and the category of the LAN's network, read through COM;
// the fix through an elevated copy of Ambrel.exe that runs Windows' netsh.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <netfw.h>
#include <netlistmgr.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/firewall.h"
#include "platform/netif.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/wide_win.h"

namespace ambrel {

namespace {

using Kind = FirewallFinding::Kind;

// How long the elevated run may take once the user has said yes.
constexpr DWORD kElevatedRunLimitMs = 60000;
// How long one netsh command may take.
constexpr auto kNetshLimit = std::chrono::seconds(30);
const Error errCantElevate("Windows couldn't run Ambrel to change the firewall.");
// Enumerations end here even if the system's never say so.
constexpr int kMaxItems = 100000;

const CLSID kNetworkListManager = {
    0xdcb00c01, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};
const CLSID kNetFwPolicy2 = {
    0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};

// COM on the calling thread for the length of one call: enters the given
// apartment, and leaves it again only when it entered it.
class ComScope {
 public:
  explicit ComScope(DWORD model) : hr_(CoInitializeEx(nullptr, model)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // A thread already in the other kind of apartment can still use COM.
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

// One reference to a COM object, released with it.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  T** out() {
    reset();
    return &p_;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* p_ = nullptr;
};

// A string that a COM call hands out, freed with it.
class Bstr {
 public:
  Bstr() = default;
  ~Bstr() { SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;

  BSTR* out() {
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  std::wstring str() const { return s_ ? std::wstring(s_, SysStringLen(s_)) : std::wstring(); }

 private:
  BSTR s_ = nullptr;
};

// The adapter that holds the LAN address.
struct Adapter {
  GUID id{};
  bool wifi = false;
};

std::optional<Adapter> adapterOf(const std::string& address) {
  in_addr want{};
  if (InetPtonA(AF_INET, address.c_str(), &want) != 1) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&want);
  auto interfaces = listInterfaces();
  if (!interfaces.ok()) return std::nullopt;
  for (const NetInterface& ni : interfaces.value()) {
    for (const InterfaceAddr& a : ni.addrs) {
      if (a.ip.size() != 4 || !std::equal(a.ip.begin(), a.ip.end(), bytes)) continue;
      Adapter found;
      found.wifi = ni.wireless;
      const std::wstring id = toWide(ni.adapterId);
      if (id.empty() || FAILED(CLSIDFromString(id.c_str(), &found.id))) return std::nullopt;
      return found;
    }
  }
  return std::nullopt;
}

// The network an adapter is connected to, as the Network List Manager has it.
struct Network {
  NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PUBLIC;
  std::string name;
};

std::optional<Network> networkOf(const GUID& adapter) {
  Ref<INetworkListManager> nlm;
  if (FAILED(CoCreateInstance(kNetworkListManager, nullptr, CLSCTX_ALL,
                              __uuidof(INetworkListManager), nlm.outVoid())) ||
      !nlm) {
    return std::nullopt;
  }
  Ref<IEnumNetworkConnections> connections;
  if (FAILED(nlm->GetNetworkConnections(connections.out())) || !connections) return std::nullopt;
  for (int i = 0; i < kMaxItems; ++i) {
    Ref<INetworkConnection> c;
    ULONG got = 0;
    if (connections->Next(1, c.out(), &got) != S_OK || got != 1 || !c) break;
    GUID id{};
    if (FAILED(c->GetAdapterId(&id)) || !IsEqualGUID(id, adapter)) continue;
    Ref<INetwork> net;
    Network found;
    Bstr name;
    if (FAILED(c->GetNetwork(net.out())) || !net || FAILED(net->GetCategory(&found.category)) ||
        FAILED(net->GetName(name.out()))) {
      return std::nullopt;
    }
    found.name = fromWide(name.str());
    return found;
  }
  return std::nullopt;
}

long profileOf(NLM_NETWORK_CATEGORY category) {
  switch (category) {
    case NLM_NETWORK_CATEGORY_PRIVATE:
      return NET_FW_PROFILE2_PRIVATE;
    case NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED:
      return NET_FW_PROFILE2_DOMAIN;
    default:
      return NET_FW_PROFILE2_PUBLIC;
  }
}

// A program path as a rule holds it (it may name environment variables).
std::wstring expanded(const std::wstring& path) {
  if (path.find(L'%') == std::wstring::npos) return path;
  DWORD n = ExpandEnvironmentStringsW(path.c_str(), nullptr, 0);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  DWORD m = ExpandEnvironmentStringsW(path.c_str(), out.data(), n);
  if (m == 0 || m > n) return path;
  out.resize(m - 1);
  return out;
}

bool samePath(const std::wstring& rulePath, const std::wstring& program) {
  std::wstring p = expanded(rulePath);
  return !p.empty() && CompareStringOrdinal(p.data(), static_cast<int>(p.size()), program.data(),
                                            static_cast<int>(program.size()), TRUE) == CSTR_EQUAL;
}

// What the enabled inbound rules of one program say for some profiles.
struct RuleState {
  bool blocked = false;  // a block rule covers one of the profiles
  long allowed = 0;      // the profiles that an allow rule covers
};

void note(INetFwRule* rule, const std::wstring& program, long profiles, RuleState& st) {
  Bstr app;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
  long ruleProfiles = 0;
  NET_FW_ACTION action = NET_FW_ACTION_MAX;
  if (FAILED(rule->get_ApplicationName(app.out())) || !samePath(app.str(), program)) return;
  if (FAILED(rule->get_Enabled(&enabled)) || enabled != VARIANT_TRUE) return;
  if (FAILED(rule->get_Direction(&direction)) || direction != NET_FW_RULE_DIR_IN) return;
  if (FAILED(rule->get_Profiles(&ruleProfiles)) || (ruleProfiles & profiles) == 0) return;
  if (FAILED(rule->get_Action(&action))) return;
  if (action == NET_FW_ACTION_BLOCK) st.blocked = true;
  if (action == NET_FW_ACTION_ALLOW) st.allowed |= ruleProfiles & profiles;
}

std::optional<RuleState> rulesFor(INetFwPolicy2* policy, const std::wstring& program,
                                  long profiles) {
  Ref<INetFwRules> rules;
  Ref<IUnknown> all;
  Ref<IEnumVARIANT> items;
  if (FAILED(policy->get_Rules(rules.out())) || !rules || FAILED(rules->get__NewEnum(all.out())) ||
      !all || FAILED(all->QueryInterface(__uuidof(IEnumVARIANT), items.outVoid())) || !items) {
    return std::nullopt;
  }
  RuleState st;
  for (int i = 0; i < kMaxItems; ++i) {
    VARIANT v;
    VariantInit(&v);
    ULONG got = 0;
    HRESULT hr = items->Next(1, &v, &got);
    if (FAILED(hr)) {
      VariantClear(&v);
      return std::nullopt;
    }
    if (hr != S_OK || got != 1) {
      VariantClear(&v);
      break;
    }
    Ref<INetFwRule> rule;
    if (v.vt == VT_DISPATCH && v.pdispVal) {
      (void)v.pdispVal->QueryInterface(__uuidof(INetFwRule), rule.outVoid());
    }
    VariantClear(&v);
    if (rule) note(rule.get(), program, profiles, st);
  }
  return st;
}

class WindowsFirewall : public Firewall {
 public:
  FirewallFinding check(const std::string& lanAddress, const std::string& serverPath) override {
    if (lanAddress.empty() || serverPath.empty()) return {};
    ComScope com(COINIT_MULTITHREADED);
    if (!com.usable()) return {};
    const std::optional<Adapter> adapter = adapterOf(lanAddress);
    const std::optional<Network> network = adapter ? networkOf(adapter->id) : std::nullopt;

    Ref<INetFwPolicy2> policy;
    if (FAILED(CoCreateInstance(kNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(INetFwPolicy2), policy.outVoid())) ||
        !policy) {
      return {};
    }
    // The network's own profile; without it, every profile in force.
    long profiles = 0;
    if (network) {
      profiles = profileOf(network->category);
    } else if (FAILED(policy->get_CurrentProfileTypes(&profiles))) {
      return {};
    }
    long guarded = 0;  // those of them where the firewall is on
    for (long p : {long{NET_FW_PROFILE2_DOMAIN}, long{NET_FW_PROFILE2_PRIVATE},
                   long{NET_FW_PROFILE2_PUBLIC}}) {
      if ((profiles & p) == 0) continue;
      VARIANT_BOOL on = VARIANT_FALSE;
      if (FAILED(policy->get_FirewallEnabled(static_cast<NET_FW_PROFILE_TYPE2>(p), &on))) return {};
      if (on == VARIANT_TRUE) guarded |= p;
    }
    if (guarded == 0) return {};

    const std::optional<RuleState> rules = rulesFor(policy.get(), toWide(serverPath), guarded);
    if (!rules || (!rules->blocked && (rules->allowed & guarded) == guarded)) return {};
    // Ambrel's rules leave Public networks alone: there the network must change.
    if (network && network->category == NLM_NETWORK_CATEGORY_PUBLIC) {
      return {Kind::PublicNetwork, network->name, adapter->wifi};
    }
    return {rules->blocked ? Kind::Blocked : Kind::NotAllowed};
  }

  Error allowPhones() override {
    auto exe = executablePath();
    if (!exe.ok()) return exe.error();
    // The shell's verbs want a single-threaded apartment.
    ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring file = toWide(exe.value());
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = L"-allow-phones";
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
      DWORD code = GetLastError();
      if (code == ERROR_CANCELLED) return errChangeRefused;
      return Error(errCantElevate.message() + " (" + osErrorText(code) + ")");
    }
    if (info.hProcess == nullptr) return errCantElevate;
    DWORD waited = WaitForSingleObject(info.hProcess, kElevatedRunLimitMs);
    DWORD code = 1;
    bool ended = waited == WAIT_OBJECT_0 && GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    if (waited == WAIT_TIMEOUT) return Error("Changing the firewall took too long: try again.");
    if (!ended) return errCantElevate;
    if (code != 0) {
      return Error(
          fmt::format("Windows Firewall didn't take the new rules (exit status {}).", code));
    }
    return Error();
  }
};

std::string netshPath() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  return fromWide(std::wstring_view(dir, n)) + "\\netsh.exe";
}

Error runNetsh(const ContextPtr& ctx, const std::string& netsh,
               const std::vector<std::string>& args) {
  auto [limited, cancel] = Context::withTimeout(ctx, kNetshLimit);
  auto run = runToEnd(limited, netsh, args);
  cancel();
  if (!run.ok()) return run.error();
  const std::string failure = run->status.failureText();
  if (failure.empty()) return Error();
  // netsh tells why on standard output.
  return Error(fmt::format("netsh {}: {}: {} {}", args.size() > 2 ? args[2] : "", failure,
                           trim(run->out), trim(run->err)));
}

}  // namespace

std::unique_ptr<Firewall> Firewall::NewFirewall() { return std::make_unique<WindowsFirewall>(); }

Error addAllowRules(const ContextPtr& ctx, const std::string& serverPath) {
  const std::string netsh = netshPath();
  if (netsh.empty()) return lastOSError("find netsh");
  const auto commands = allowRuleCommands(serverPath);
  for (size_t i = 0; i < commands.size(); ++i) {
    Error err = runNetsh(ctx, netsh, commands[i]);
    // The delete comes first and finds nothing where no rule was ever made.
    if (!err.ok() && i > 0) return err;
  }
  return Error();
}

}  // namespace ambrel
