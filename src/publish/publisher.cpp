#include "publish/publisher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/task.h"
#include "publish/send_pacer.h"
#include "rtc/room.h"

namespace ambrel {

const Error errChooseDevice("choose the Dante Virtual Soundcard in Vadod settings");
const Error errBadRoomToken("the room token from Orbel is not valid");
const Error errNotLive("no such feed is live");
const Error errTooManyListeners("4 listeners already: stop one first");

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
  if (!Awake) return;
  MutexLock awakeLock(awakeMu_);
  bool want;
  {
    MutexLock lock(mu_);
    want = !running_.empty();
  }
  if (want == awakeAsked_) return;
  awakeAsked_ = want;
  if (want) {
    Error err = Awake->take();
    awakeHeld_ = err.ok();
    if (awakeHeld_) {
      logf("stay-awake request taken: the computer won't sleep while feeds are live");
    } else {
      logf("stay-awake request not taken: {}", err.message());
    }
  } else if (awakeHeld_) {
    Awake->drop();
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
      const double rms = run->rms, peak = run->peak;
      if (!std::isnan(rms)) row.Level = rms;
      if (!std::isnan(peak)) row.Peak = peak;
      row.SilentSeconds = run->silentSeconds;
      if (run->room) row.Listeners = run->room->listeners();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::shared_ptr<ListenTap>> Publisher::Listen(const std::string& room) {
  MutexLock lock(mu_);
  auto it = running_.find(room);
  // room is set only while packets flow: a tap added then is closed with them.
  if (it == running_.end() || !it->second->live || !it->second->room) return errNotLive;
  int taps = 0;
  for (const auto& [name, run] : running_) {
    MutexLock tapLock(run->tapMu);
    for (const auto& t : run->taps) taps += t.expired() ? 0 : 1;
  }
  if (taps >= kMaxListenTaps) return errTooManyListeners;
  auto made = std::make_shared<ListenTap>();
  MutexLock tapLock(it->second->tapMu);
  std::erase_if(it->second->taps, [](const auto& t) { return t.expired(); });
  it->second->taps.push_back(made);
  return made;
}

void Publisher::tap(feedRun& run, const OpusPacket& pkt) {
  MutexLock lock(run.tapMu);
  if (run.taps.empty()) return;
  for (auto it = run.taps.begin(); it != run.taps.end();) {
    if (auto t = it->lock()) {
      t->put(pkt);
      ++it;
    } else {
      it = run.taps.erase(it);
    }
  }
}

void Publisher::closeTaps(feedRun& run) {
  std::vector<std::weak_ptr<ListenTap>> taps;
  {
    MutexLock lock(run.tapMu);
    taps.swap(run.taps);
  }
  for (auto& w : taps) {
    if (auto t = w.lock()) t->close();
  }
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
    sleepFor(ctx, retryDelay);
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
  auto joined = rtc::Room::join(session, url, plan.Token);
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
      closeTaps(run);
      room.leave();
      end();
    }
  } leave{*this, run, *room, endSession};

  auto made = room->createOpusTrack(Redundancy);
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
  struct Forget {
    feedRun& run;
    ~Forget() {
      run.rms = std::numeric_limits<double>::quiet_NaN();
      run.peak = std::numeric_limits<double>::quiet_NaN();
      run.silentSeconds = 0;
    }
  } forget{run};
  std::optional<LevelMeter> meter;
  if (Levels) meter.emplace();
  SilenceWatch silence(silenceBelow, silenceAfter);

  SendPacer pacer;

  const CaptureFn& capture = Capture ? Capture : CaptureFn(ambrel::Capture);
  return capture(ctx, device, static_cast<int>(plan.DanteChannel), [&](OpusPacket pkt) {
    // Held one packet's length at most: the capture's wait for the next one
    // covers the end of its context.
    if (Pace) std::this_thread::sleep_until(pacer.due(Clock::now(), pkt.Duration));
    Error err = track->writeSample(pkt.Data.data(), pkt.Data.size(), pkt.Duration);
    if (Sent) Sent();
    tap(run, pkt);  // after the send, so that listeners never delay it
    // The packet is on its way: its level is measured now (a new level once a run ends).
    if (err.ok() && meter && meter->add(pkt.Data.data(), pkt.Data.size()) && meter->measured()) {
      const Level level = *meter->level();
      run.rms = level.rms;
      run.peak = level.peak;
      const auto now = Clock::now();
      switch (silence.update(level.rms, now)) {
        case SilenceWatch::Change::TurnedSilent:
          logf("feed {} (Dante channel {}) is silent: below {:g} dBFS for {:g} s", plan.Label,
               plan.DanteChannel, silenceBelow,
               std::chrono::duration<double>(silenceAfter).count());
          break;
        case SilenceWatch::Change::SoundBack:
          logf("feed {} (Dante channel {}) has sound again", plan.Label, plan.DanteChannel);
          break;
        case SilenceWatch::Change::None:
          break;
      }
      // At least 1 while silent, however short the limit.
      run.silentSeconds =
          silence.silent()
              ? std::max<int64_t>(
                    1, std::chrono::duration_cast<std::chrono::seconds>(silence.silentFor(now))
                           .count())
              : 0;
    }
    return err;
  });
}

}  // namespace ambrel
