#include "publish/publisher.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/task.h"
#include "platform/fine_timer.h"
#include "publish/send_pacer.h"
#include "rtc/room.h"

namespace ambrel {

const Error errChooseDevice("choose the Dante Virtual Soundcard in Vadod settings");
const Error errBadRoomToken("the room token from Orbel is not valid");
const Error errNotLive("no such feed is live");
const Error errTooManyListeners("4 listeners already: stop one first");

Publisher::Publisher() : Publisher(Options{}) {}

Publisher::Publisher(Options options) : options_(std::move(options)) {}

Publisher::~Publisher() {
  {
    MutexLock lock(mu_);
    for (auto& [room, run] : running_) run->cancel();
  }
  feedTasks_.wait();
}

void Publisher::Apply(const ContextPtr& ctx, const std::vector<FeedPlan>& plan) {
  applyPlan(ctx, plan);
  matchAwake();
}

void Publisher::matchAwake() {
  StayAwake* const awake = options_.awake;
  if (!awake) return;
  MutexLock awakeLock(awakeMu_);
  bool want;
  {
    MutexLock lock(mu_);
    want = !running_.empty();
  }
  if (want == awakeAsked_) return;
  awakeAsked_ = want;
  if (want) {
    Error err = awake->take();
    awakeHeld_ = err.ok();
    if (awakeHeld_) {
      logf("stay-awake request taken: the computer won't sleep while feeds are live");
    } else {
      logf("stay-awake request not taken: {}", err.message());
    }
  } else if (awakeHeld_) {
    awake->drop();
    awakeHeld_ = false;
    logf("stay-awake request dropped: no feed is live, the computer may sleep");
  }
}

void Publisher::applyPlan(const ContextPtr& ctx, const std::vector<FeedPlan>& plan) {
  std::vector<std::pair<std::string, Error>> failed;  // logged once mu_ is let go
  {
    MutexLock lock(mu_);

    std::map<std::string, const FeedPlan*> wanted;
    for (const FeedPlan& f : plan) wanted[f.Room] = &f;

    for (auto it = running_.begin(); it != running_.end();) {
      if (wanted.count(it->first) == 0) {
        it->second->cancel();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }

    for (const auto& [room, want] : wanted) {
      std::shared_ptr<feedRun> run;
      if (auto it = running_.find(room); it != running_.end()) {
        it->second->plan.Token = want->Token;
        if (it->second->started) continue;
        run = it->second;
      } else {
        run = std::make_shared<feedRun>();
        run->plan = *want;
        running_[room] = run;
      }
      if (Error err = startLocked(ctx, run); !err.ok()) failed.emplace_back(run->plan.Label, err);
    }
  }
  for (const auto& [label, err] : failed) logf("feed {}: {}", label, err.message());
}

Error Publisher::startLocked(const ContextPtr& ctx, const std::shared_ptr<feedRun>& run) {
  auto [feedCtx, cancel] = Context::withCancel(ctx);
  run->cancel = cancel;
  Error err = feedTasks_.spawn("feed " + run->plan.Label,
                               [this, feedCtx = feedCtx, run] { keep(feedCtx, run); });
  run->started = err.ok();
  if (!err.ok()) {
    cancel();
    run->live = false;
    run->err = err.message();
  }
  return err;
}

std::vector<FeedStatus> Publisher::Status() const {
  std::vector<FeedStatus> rows;
  MutexLock lock(mu_);
  rows.reserve(running_.size());
  for (const auto& [room, run] : running_) {
    FeedStatus row{run->plan.Label, run->plan.Room, run->live, run->err, run->plan.DanteChannel};
    if (run->live) {
      run->levels.show(row);
      if (run->room) row.Listeners = run->room->listeners();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::shared_ptr<ListenTap>> Publisher::listen(const std::string& room) {
  MutexLock lock(mu_);
  auto it = running_.find(room);
  // room is set only while packets flow: a tap added then is closed with them.
  if (it == running_.end() || !it->second->live || !it->second->room) return errNotLive;
  int taps = 0;
  for (const auto& [name, run] : running_) taps += run->listeners.count();
  if (taps >= kMaxListenTaps) return errTooManyListeners;
  return it->second->listeners.add();
}

void Publisher::Wait() { feedTasks_.wait(); }

void Publisher::set(feedRun& run, bool live, const std::string& err) {
  MutexLock lock(mu_);
  run.live = live;
  run.err = err;
}

void Publisher::keep(const ContextPtr& ctx, const std::shared_ptr<feedRun>& run) {
  while (!ctx->done()) {
    FeedPlan plan;
    {
      MutexLock lock(mu_);
      plan = run->plan;  // picks up a token replaced since the last attempt
    }
    // An attempt that throws fails like any other and is retried.
    Error err;
    if (Error thrown = runTask("feed " + plan.Label, [&] { err = publishOnce(ctx, *run, plan); });
        !thrown.ok())
      err = thrown;
    if (!err.ok() && !ctx->done()) {
      logf("feed {}: {}", plan.Label, err.message());
      set(*run, false, err.message());
    }
    sleepFor(ctx, options_.retryDelay);
  }
}

Error Publisher::publishOnce(const ContextPtr& ctx, feedRun& run, const FeedPlan& plan) {
  const std::string device = Device ? Device() : std::string();
  if (device.empty()) return errChooseDevice;
  // Such a token could add lines to the join request, or overflow it.
  if (!validToken(plan.Token)) return errBadRoomToken;
  // ffmpeg gives silence, not an error, for a channel the input lacks.
  if (!plan.DanteChannelBeyond.empty() || plan.DanteChannel < 1 ||
      plan.DanteChannel > kMaxDanteChannel) {
    return Error(fmt::format("Dante channel {} is not a channel from 1 to {}",
                             plan.DanteChannelBeyond.empty()
                                 ? std::to_string(plan.DanteChannel)
                                 : plan.DanteChannelBeyond,
                             kMaxDanteChannel));
  }
  if (const int64_t count = Channels ? Channels(device) : 0;
      count > 0 && plan.DanteChannel > count) {
    return Error(fmt::format("Dante channel {} is not on this input: it has {} channel{}",
                             plan.DanteChannel, count, count == 1 ? "" : "s"));
  }
  const std::string url = ServerURL ? ServerURL() : std::string();

  // The room session runs under a context of its own rather than the feed's:
  // a feed stopped while it joins still completes the join (and possibly the
  // publication), then its capture ends at once on the ended feed context and
  // the session is closed here. The session context is cancelled on every
  // way out, which also ends a session the server is still holding open.
  auto [session, endSession] = Context::withCancel(Context::background());
  auto joined = rtc::Room::NewRoom(session, url, plan.Token);
  if (!joined.ok()) {
    endSession();
    return joined.error();
  }
  std::unique_ptr<rtc::Room> room = std::move(joined.value());
  struct Leave {
    Publisher& p;
    feedRun& run;
    rtc::Room& room;
    CancelFn& end;
    ~Leave() {
      {
        MutexLock lock(p.mu_);
        run.room = nullptr;
      }
      run.listeners.close();
      room.leave();
      end();
    }
  } leave{*this, run, *room, endSession};

  auto made = room->NewOpusTrack(options_.redundancy);
  if (!made.ok()) return made.error();
  std::shared_ptr<rtc::Track> track = std::move(made.value());
  if (Error err = room->publish(track, plan.Label); !err.ok()) return err;

  {
    MutexLock lock(mu_);
    run.live = true;
    run.err.clear();
    run.room = room.get();
  }

  // The level figures of this attempt, forgotten on every way out of it.
  std::optional<FeedMeter> meter;
  if (options_.levels) {
    meter.emplace(run.levels, plan.Label, plan.DanteChannel, options_.silence, viewers_);
  }

  SendPacer pacer;
  std::optional<FineTimer> fine;  // so that the pacer's sleeps end on time
  if (options_.pace) fine.emplace();

  const CaptureFn& capture = Capture ? Capture : CaptureFn(ambrel::Capture);
  return capture(ctx, device, static_cast<int>(plan.DanteChannel), [&](OpusPacket pkt) {
    // Held one packet's length at most: the capture's wait for the next one
    // covers the end of its context.
    if (options_.pace) std::this_thread::sleep_until(pacer.due(Clock::now(), pkt.Duration));
    Error err = track->writeSample(pkt.Data.data(), pkt.Data.size(), pkt.Duration);
    if (options_.sent) options_.sent();
    run.listeners.put(pkt);  // after the send, so that listeners never delay it
    // The packet is on its way: now it is measured.
    if (err.ok() && meter) meter->add(pkt);
    return err;
  });
}

}  // namespace ambrel
