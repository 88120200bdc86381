// The local LiveKit media server: runs livekit-server as a child process for
// as long as Ambrel runs, announcing this computer's LAN address, restarts it
// when it stops or when the address changes, and keeps its state for the
// status snapshot.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/store.h"
#include "base/context.h"
#include "base/mutex.h"
#include "platform/firewall.h"
#include "platform/process.h"

namespace ambrel {

// The port on which the media server takes WebSocket connections.
inline constexpr int kLiveKitPort = 7880;
// The one UDP port that carries the media of every phone and feed; phones
// that can't use UDP fall back to TCP on 7881.
inline constexpr int kMediaUdpPort = 7882;

class LiveKit {
 public:
  // dir: the data directory, where livekit.yaml is written before each start.
  explicit LiveKit(std::string dir);

  // The data directory; never changes.
  const std::string Dir;

  // What an attempt needs from outside; replaceable in tests before Run starts.
  // The full path of a tool, or "" when it can't be found.
  std::function<std::string(const std::string& name)> findTool;
  // The LAN address, or "" when there is none.
  std::function<std::string()> lanIP;
  // The pause after the server stops before the next attempt.
  Clock::duration restartDelay = std::chrono::seconds(3);
  // How often the address is checked while the server runs.
  Clock::duration watchPeriod = std::chrono::seconds(15);
  // What may keep phones away from the running server: asked at each start
  // and then every firewallPeriod. Not owned; nullptr asks nothing.
  Firewall* firewall = nullptr;
  Clock::duration firewallPeriod = std::chrono::seconds(15);

  // The supervision loop: starts the server at once and again restartDelay
  // after each stop or failed attempt, each time with a fresh look at the
  // tool, the address and the settings of store. Returns only when ctx has
  // ended; the child is killed at once then. Runs on its own task.
  void Run(const ContextPtr& ctx, const Store& store);

  // One start of the server with address as its announced address and the
  // API key and secret of settings, and the wait for its end. Every outcome
  // is recorded with setStatus.
  void runOnce(const ContextPtr& ctx, const std::string& toolPath, const std::string& address,
               const Config& settings);

  // Records whether the server runs and why not (text, "" when no reason
  // needs telling). Leaves the last address alone. Any thread.
  void setStatus(bool running, const std::string& text) EXCLUDES(mu_);

  struct ServerStatus {
    bool running = false;
    std::string address;  // the last address the server started with, or ""
    std::string text;     // why it isn't running, or ""
    // What the firewall's latest answer found about the server (it may stay
    // from an earlier run: look at it only while running).
    FirewallFinding firewall;
  };
  // The state, read in one step. Any thread.
  ServerStatus Status() const EXCLUDES(mu_);

  // "ws://<address>:7880" for the last address the server started with (also
  // after it has stopped), or "" before the first successful start. Any thread.
  std::string URL() const EXCLUDES(mu_);

  // The address watcher of one running child: every watchPeriod until runCtx
  // ends, looks at the LAN address and, when it is a different non-empty
  // address, calls cancel (which kills the child) and returns.
  void watchAddress(const ContextPtr& runCtx, const std::string& address, const CancelFn& cancel);

  // The firewall watcher of one running child: asks firewall about the
  // server at once and then every firewallPeriod until runCtx ends, and
  // records each answer.
  void watchFirewall(const ContextPtr& runCtx, const std::string& address,
                     const std::string& toolPath);

  // Asks firewall now about the server of the latest start, records the
  // answer and returns it; no finding without a firewall or before a start.
  // Any thread; takes as long as the firewall's answer.
  FirewallFinding checkFirewall() EXCLUDES(mu_);

  // Runs the firewall's fix (a UAC prompt on Windows), then checkFirewall.
  // The error's message is for the settings page. Any thread.
  Error allowPhones() EXCLUDES(mu_);

  // livekit.yaml's bytes for the given address, key and secret.
  static std::string configText(const std::string& address, const std::string& apiKey,
                                const std::string& apiSecret);

 private:
  // No other lock is taken while mu_ is held; the bridge's lock may be held
  // when mu_ is taken, never the other way round.
  mutable Mutex mu_;
  std::string nodeIP_ GUARDED_BY(mu_);            // the address of the latest start
  bool running_ GUARDED_BY(mu_) = false;
  std::string err_ GUARDED_BY(mu_);
  std::string toolPath_ GUARDED_BY(mu_);        // the server of the latest start
  FirewallFinding firewall_ GUARDED_BY(mu_);    // the firewall's latest answer

  // Keeps finding and, when it differs from the one before, logs it.
  void recordFirewall(const FirewallFinding& finding) EXCLUDES(mu_);
};

}  // namespace ambrel
