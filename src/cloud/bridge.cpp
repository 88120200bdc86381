#include "cloud/bridge.h"

#include <algorithm>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/version.h"
#include "base/task.h"
#include "base/task_group.h"
#include "capture/devices.h"
#include "platform/system.h"

namespace ambrel {

namespace {

// The publisher reaches the media server over loopback; phones use the LAN address.
const char* const kLocalServer = "ws://127.0.0.1:7880";
// Orbel's heartbeat may take this long before it counts as failed.
constexpr std::chrono::seconds kHeartbeatLimit{20};
// The report lists at most this many channels.
constexpr int kMaxReportChannels = 128;

const char* const kForgotten = "Orbel no longer knows this bridge. Pair it again from Vadod setup.";

}  // namespace

Bridge::Bridge(Store& store, const std::string& dir, Publisher::Options options)
    : deviceChannels_(
          [](const ContextPtr& ctx, const std::string& name) { return DeviceChannels(ctx, name); }),
      store_(store),
      orbel_(),
      firewall_(Firewall::NewFirewall()),
      livekit_(dir),
      publisher_(std::move(options)) {
  livekit_.firewall = firewall_.get();
  publisher_.ServerURL = [] { return std::string(kLocalServer); };
  publisher_.Device = [this] { return store_.Get().Device; };
  // Called by feed tasks, which hold no lock of the publisher's meanwhile.
  publisher_.Channels = [this](const std::string& device) -> int64_t {
    MutexLock lock(mu_);
    return device == channelsDevice_ ? channels_ : 0;
  };
}

std::unique_ptr<Bridge> Bridge::NewBridge(Store& store, const std::string& dir,
                                          Publisher::Options options) {
  return std::unique_ptr<Bridge>(new Bridge(store, dir, std::move(options)));
}

void Bridge::Nudge() {
  {
    MutexLock lock(nudgeMu_);
    nudged_ = true;
  }
  nudgeCv_.notifyAll();
}

void Bridge::Run(const ContextPtr& ctx) {
  TaskGroup mediaServer(ctx);
  // Without its task the media server is tried again at each heartbeat.
  bool serving = startMediaServer(mediaServer, ctx);

  // Ticks fall on a fixed grid from now; at most one missed tick is kept.
  Clock::time_point nextTick = Clock::now() + kHeartbeatPeriod;
  Context::Callback wake = ctx->onDone([this] {
    { MutexLock lock(nudgeMu_); }
    nudgeCv_.notifyAll();
  });

  if (!ctx->waitFor(firstHeartbeat)) {
    // A heartbeat that starts after a nudge answers it: a pairing made while
    // the loop waited for its first heartbeat doesn't cost a second one.
    {
      MutexLock lock(nudgeMu_);
      nudged_ = false;
    }
    heartbeat(ctx);
    for (;;) {
      MutexLock lock(nudgeMu_);
      bool woken = true;
      while (!nudged_ && !ctx->done()) {
        if (!nudgeCv_.waitUntil(lock, nextTick)) {
          woken = nudged_ || ctx->done();
          break;
        }
      }
      if (ctx->done()) break;
      if (woken) {
        nudged_ = false;
      } else {
        const Clock::time_point now = Clock::now();
        if (now < nextTick) continue;
        while (nextTick <= now) nextTick += kHeartbeatPeriod;
      }
      lock.unlock();
      if (!serving) serving = startMediaServer(mediaServer, ctx);
      heartbeat(ctx);
    }
    // Every feed's context has ended with ctx; this takes them out of the
    // table, and Wait sees their tasks through leaving their rooms.
    publisher_.Apply(Context::background(), {});
    publisher_.Wait();
  }
  mediaServer.wait();
}

bool Bridge::startMediaServer(TaskGroup& group, const ContextPtr& ctx) {
  Error err = group.spawn("audio server task", [this, ctx] { livekit_.Run(ctx, store_); });
  if (!err.ok()) livekit_.setStatus(false, "The audio server couldn't start: " + err.message());
  return err.ok();
}

void Bridge::heartbeat(const ContextPtr& ctx) {
  const Config settings = store_.Get();
  if (settings.Token.empty()) {
    publisher_.Apply(ctx, {});
    // The page shows the chosen input's channels before pairing too: they
    // are read when the choice is new, and again while they aren't known.
    bool known;
    {
      MutexLock lock(mu_);
      known = channelsDevice_ == settings.Device && channels_ > 0;
    }
    if (!settings.Device.empty() && !known) readChannels(ctx, settings.Device);
    return;
  }
  const Report body = report(ctx);
  if (body.URL.empty()) return;

  auto [reqCtx, release] = Context::withTimeout(ctx, kHeartbeatLimit);
  Result<std::vector<FeedPlan>> plan =
      orbel_.Heartbeat(reqCtx, settings.Orbel, settings.Token, body);
  release();

  const bool forgotten = !plan.ok() && plan.error().is(errNotPaired);
  {
    MutexLock lock(mu_);
    if (forgotten) {
      lastError_ = kForgotten;
    } else if (!plan.ok()) {
      lastError_ = "Can't reach Orbel: " + plan.error().message();
    } else {
      lastError_.clear();
      lastHeartbeat_ = std::chrono::system_clock::now();
    }
  }
  if (forgotten) {
    // Only the token that Orbel refused is cleared: a pairing that finished
    // while this request was out keeps its new token. A failed save leaves
    // the change in memory, which is all the loop needs.
    (void)store_.Update([&settings](Config& c) {
      if (c.Token == settings.Token) {
        c.Token.clear();
        c.Church.clear();
      }
    });
    publisher_.Apply(ctx, {});
    return;
  }
  // After any other failure the feeds of the last good plan keep running.
  if (plan.ok()) publisher_.Apply(ctx, plan.value());
}

Report Bridge::report(const ContextPtr& ctx) {
  const Config settings = store_.Get();
  Report r;
  r.URL = livekit_.URL();
  r.DeviceName = hostName();
  if (settings.Device.empty()) return r;

  const int n = readChannels(ctx, settings.Device);
  for (int i = 1; i <= std::min(n, kMaxReportChannels); ++i) {
    r.Channels.push_back(DanteChannel{i, ""});
  }
  return r;
}

int Bridge::readChannels(const ContextPtr& ctx, const std::string& device) {
  Result<int> count = deviceChannels_(ctx, device);
  const int n = count.ok() ? count.value() : 0;
  MutexLock lock(mu_);
  channels_ = n;
  channelsDevice_ = device;
  deviceError_ = count.ok() ? std::string() : count.error().message();
  return n;
}

Error Bridge::Pair(const ContextPtr& ctx, const std::string& code) {
  if (code.empty()) return Error("Type the pairing code from Vadod setup.");
  const Report body = report(ctx);
  if (body.URL.empty()) {
    return Error("The audio server isn't running yet; try again in a moment.");
  }
  const Config settings = store_.Get();
  Result<Paired> answer = orbel_.Pair(ctx, settings.Orbel, code, settings, body);
  if (!answer.ok()) return answer.error();
  if (Error err = store_.Update([&answer](Config& c) {
        c.Token = answer->Token;
        c.Church = answer->Church;
      });
      !err.ok()) {
    return err;
  }
  Nudge();
  return Error();
}

ambrel::Status Bridge::Status() {
  const Config settings = store_.Get();
  const LiveKit::ServerStatus server = livekit_.Status();

  MutexLock lock(mu_);
  ambrel::Status s;
  s.Version = kVersion;
  s.Orbel = settings.Orbel;
  s.Paired = !settings.Token.empty();
  s.Church = settings.Church;
  s.Device = settings.Device;
  s.Channels = channels_;
  s.DeviceError = deviceError_;
  s.ServerRunning = server.running;
  s.ServerURL = livekit_.URL();
  s.ServerError = server.text;
  if (server.running) {
    s.FirewallText = firewallText(server.firewall);
    s.FirewallFix = firewallFixable(server.firewall);
    if (!server.address.empty()) {
      s.PhoneCheckURL = fmt::format("http://{}:{}/", server.address, kLiveKitPort);
    }
  }
  if (lastHeartbeat_) {
    s.LastHeartbeat = clock12(fmt::localtime(std::chrono::system_clock::to_time_t(*lastHeartbeat_)));
  }
  s.LastError = lastError_;
  s.Feeds = publisher_.Status();
  return s;
}

}  // namespace ambrel
