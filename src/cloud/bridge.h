// The bridge controller: pairs with Orbel on request, sends a heartbeat every
// 30 seconds and whenever something changes, hands each plan to the feed
// publisher, keeps the media server running, and makes the status snapshot
// shown by the settings page, /status.json and the tray.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/store.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/json.h"
#include "cloud/orbel.h"
#include "mediaserver/livekit.h"
#include "publish/publisher.h"
#include "records/status.h"

namespace ambrel {

// The heartbeat period, and the wait before the first heartbeat.
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};
inline constexpr std::chrono::seconds kFirstHeartbeat{2};

class Bridge {
 public:
  // Makes the bridge with its media-server supervisor (data directory dir)
  // and its publisher, made with options and wired to this bridge. store
  // must outlive the bridge.
  static std::unique_ptr<Bridge> NewBridge(Store& store, const std::string& dir,
                                           Publisher::Options options = {});

  // The bridge loop; returns only after ctx is cancelled and everything it
  // started (the media server, every feed) has stopped. Runs once, on the
  // bridge task.
  void Run(const ContextPtr& ctx);
  // Asks the loop for a heartbeat now; never waits. Any thread.
  void Nudge();
  // Pairs with the code typed by the user, stores the token and church and
  // nudges the loop. The error is meant for the page: an empty code, a media
  // server without an address yet, Orbel's refusal, or a failed save. Any
  // thread; ctx bounds the probe of the input and the request.
  Error Pair(const ContextPtr& ctx, const std::string& code);
  // The snapshot. Any thread.
  ambrel::Status Status();
  // The settings page shows the feeds' levels (Publisher::levelsShown). Any
  // thread.
  void levelsShown() { publisher_.levelsShown(); }
  // Lets phones through the firewall (LiveKit::allowPhones): a UAC prompt
  // on Windows. The error's message is for the page. Any thread.
  Error allowPhones() { return livekit_.allowPhones(); }
  // A copy of room's live feed for a listener here (Publisher::listen).
  Result<std::shared_ptr<ListenTap>> listen(const std::string& room) {
    return publisher_.listen(room);
  }

  // The wait before the first heartbeat; replaceable in tests before Run.
  Clock::duration firstHeartbeat = kFirstHeartbeat;

  // Test only: one step of the loop, or of pairing, on its own (heartbeat
  // and report below).
  void TEST_heartbeat(const ContextPtr& ctx) { heartbeat(ctx); }
  Report TEST_report(const ContextPtr& ctx) { return report(ctx); }
  // Test only, before Run: how the channel count of the named input is read
  // (DeviceChannels otherwise).
  using ChannelProbe = std::function<Result<int>(const ContextPtr&, const std::string&)>;
  void TEST_setChannelProbe(ChannelProbe probe) { deviceChannels_ = std::move(probe); }

  // The parts, for wiring and tests; their replaceable fields are set before
  // Run. The publisher is wired by the bridge itself.
  // The media server's firewall is the system's unless replaced here.
  LiveKit& livekit() { return livekit_; }
  Publisher& publisher() { return publisher_; }
  Store& store() { return store_; }

 private:
  Bridge(Store& store, const std::string& dir, Publisher::Options options);

  // Starts the media-server task in group. When it can't be started the
  // media server's status says why, and the loop tries again before each
  // heartbeat.
  bool startMediaServer(TaskGroup& group, const ContextPtr& ctx);
  // Sends one heartbeat when paired and hands its plan to the publisher.
  // Unpaired, it reads the chosen input's channel count while that isn't
  // known, for the page.
  void heartbeat(const ContextPtr& ctx);
  // Probes device's channel count and keeps it, or the probe's error, for
  // the snapshot. Returns the count, 0 when the probe failed.
  int readChannels(const ContextPtr& ctx, const std::string& device) EXCLUDES(mu_);
  // Probes the chosen input and builds the body Orbel gets.
  Report report(const ContextPtr& ctx);

  ChannelProbe deviceChannels_;
  Store& store_;
  const Orbel orbel_;
  const std::unique_ptr<Firewall> firewall_;  // the system's
  LiveKit livekit_;
  Publisher publisher_;

  // The wake-up queue of capacity 1. No other lock of ours is taken under nudgeMu_.
  Mutex nudgeMu_;
  CondVar nudgeCv_;                         // also woken when Run's context ends
  bool nudged_ GUARDED_BY(nudgeMu_) = false;  // a wake-up is waiting

  // Taken before the locks of LiveKit and Publisher, never after them.
  Mutex mu_;
  std::optional<std::chrono::system_clock::time_point> lastHeartbeat_ GUARDED_BY(mu_);
  std::string lastError_ GUARDED_BY(mu_);
  int64_t channels_ GUARDED_BY(mu_) = 0;
  std::string channelsDevice_ GUARDED_BY(mu_);  // the input that channels_ was probed for
  std::string deviceError_ GUARDED_BY(mu_);
};

}  // namespace ambrel
