// The feed publisher: keeps one LiveKit participant per room of Orbel's plan,
// each publishing one Opus track (named by the feed's label) filled from one
// channel of the chosen input. A failing feed is retried every 5 seconds for
// as long as the plan holds its room. Each feed's level and silence alarm are
// its FeedMeter's (publish/feed_meter.h), its listeners here its
// ListenerSet's (publish/listener_set.h).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "capture/capture.h"
#include "platform/awake.h"
#include "publish/feed_meter.h"
#include "publish/listen_tap.h"
#include "publish/listener_set.h"
#include "records/orbel_wire.h"
#include "records/status.h"
#include "rtc/red.h"

namespace ambrel {

// "choose the Dante Virtual Soundcard in Vadod settings": no input is chosen.
extern const Error errChooseDevice;
// "the room token from Orbel is not valid": the plan's token is not
// validToken (records/orbel_wire.h), so it is never sent.
extern const Error errBadRoomToken;

// "no such feed is live": listen's room has no live feed.
extern const Error errNotLive;
// "4 listeners already: stop one first": listen would exceed kMaxListenTaps.
extern const Error errTooManyListeners;

// Listeners on this computer (listen) at once, over every feed.
inline constexpr int kMaxListenTaps = 4;

namespace rtc {
class Room;
}

// The pause after a failed attempt before the next one.
inline constexpr std::chrono::seconds kFeedRetry{5};

// The state of one running feed. plan, live, err and room are read and
// written under the publisher's mu_; levels are written by the feed's own
// thread while it is live and read by Status.
struct feedRun {
  FeedPlan plan;  // as the plan gave it; only Token is replaced afterwards
  CancelFn cancel;
  bool live = false;
  std::string err;
  FeedLevels levels;
  rtc::Room* room = nullptr;  // the session in progress while live; not owned
  bool started = false;       // its task runs; else Apply tries again
  // The listeners on this computer. Its lock is taken after the publisher's
  // mu_, never before it.
  ListenerSet listeners;
};

// The capture to run: same shape as Capture (context, input, channel, callback).
using CaptureFn =
    std::function<Error(const ContextPtr&, const std::string&, int, const OpusCallback&)>;

class Publisher {
 public:
  // How the publisher behaves, fixed when it is made.
  struct Options {
    // The pause after a failed attempt before the next one.
    Clock::duration retryDelay = kFeedRetry;
    // The silence alarm (publish/feed_meter.h): one log line when a live
    // feed turns silent, one when its sound returns.
    SilenceLimits silence;
    // Whether feeds measure their levels at all (the bench compares both).
    bool levels = true;
    // Earlier frames each packet repeats for phones that lose packets (RED,
    // rtc/red.h); 0 publishes plain Opus (the bench compares both).
    int redundancy = rtc::kRedundantFrames;
    // Whether each feed sends its packets evenly, on their own clock
    // (publish/send_pacer.h), rather than as ffmpeg hands them over (the
    // bench compares both). The hold is a sleep of the feed's thread, as
    // precise as the system's timer (platform/fine_timer.h).
    bool pace = true;
    // Bench only: called on the feed's thread as soon as each packet has
    // been handed to the socket. Unset: nothing is called.
    std::function<void()> sent;
    // Held while the plan holds at least one feed, so that the computer
    // doesn't sleep mid-service; taken and dropped by Apply. Null: never
    // asked. It must outlive the publisher.
    StayAwake* awake = nullptr;
  };

  // Wiring, set once before the first Apply.
  std::function<std::string()> ServerURL;  // the media server feeds join
  std::function<std::string()> Device;     // the chosen input's name, read at each attempt
  // The channel count last probed for the named input, 0 when not known;
  // read at each attempt. Unset: not known.
  std::function<int64_t(const std::string& device)> Channels;
  CaptureFn Capture;                        // unset: the standard capture

  Publisher();
  explicit Publisher(Options options);
  // Stops every feed and waits for their tasks.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const Options& options() const { return options_; }

  // Makes the running feeds match plan (one feed per room; a later entry for
  // a room wins): new rooms start a task under a child of ctx, rooms no
  // longer wanted are cancelled, a running room only takes the new token, for
  // its next attempt. A feed whose task couldn't be started shows why, as a
  // failed attempt does, and is started again by the next Apply that wants
  // it. Returns without waiting for stopped feeds; when the
  // first feed starts or the last one ends it waits for the stay-awake
  // request's answer.
  // Any thread.
  void Apply(const ContextPtr& ctx, const std::vector<FeedPlan>& plan) EXCLUDES(mu_, awakeMu_);
  // One row per running feed, in no fixed order; empty when none runs. A
  // feed's level is known while it is live and has sent a packet that
  // decoded.
  // Any thread; the bridge calls it holding its own lock.
  std::vector<FeedStatus> Status() const EXCLUDES(mu_);
  // A copy of the live feed of room's packets from now on, until the feed
  // stops (the tap is then closed) or the caller drops it. errNotLive when
  // room has no live feed, errTooManyListeners beyond kMaxListenTaps.
  // Any thread.
  Result<std::shared_ptr<ListenTap>> listen(const std::string& room) EXCLUDES(mu_);
  // The settings page shows the feeds' levels now: for the next
  // kLevelsShownFor the feeds measure them in detail, as a meter needs;
  // otherwise only as the silence alarm needs (publish/level.h).
  // Any thread.
  void levelsShown() { viewers_.looked(); }
  // Returns when every feed task started by Apply has ended.
  void Wait();

 private:
  // The table change of Apply.
  void applyPlan(const ContextPtr& ctx, const std::vector<FeedPlan>& plan) EXCLUDES(mu_);
  // Starts run's task under a child of ctx; on failure records why in run
  // and returns the error.
  Error startLocked(const ContextPtr& ctx, const std::shared_ptr<feedRun>& run) REQUIRES(mu_);
  // Takes or drops the stay-awake request to match whether any feed runs now, logging each
  // change. Called by Apply after its table change, without mu.
  void matchAwake() EXCLUDES(mu_, awakeMu_);
  // Stores live and err of run under mu.
  void set(feedRun& run, bool live, const std::string& err) EXCLUDES(mu_);
  // The loop of one feed's task: an attempt, then the retry delay, until ctx ends.
  void keep(const ContextPtr& ctx, const std::shared_ptr<feedRun>& run) EXCLUDES(mu_);
  // One attempt: check the plan's token and channel, join the room that the
  // token grants, publish the track, run the capture into it until it ends,
  // leave. Returns why it ended.
  Error publishOnce(const ContextPtr& ctx, feedRun& run, const FeedPlan& plan) EXCLUDES(mu_);
  const Options options_;
  LevelViewers viewers_;

  // Taken after the bridge's lock and awakeMu, never before them; no other
  // lock is taken while it is held, and it is never held across a join, a
  // capture or a wait.
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<feedRun>> running_ GUARDED_BY(mu_);  // by room

  // Serialises matchAwake; taken before mu_, never after it.
  Mutex awakeMu_;
  bool awakeAsked_ GUARDED_BY(awakeMu_) = false;  // the request was last asked to be taken
  bool awakeHeld_ GUARDED_BY(awakeMu_) = false;   // and it was

  TaskGroup feedTasks_;  // one task per feed started by Apply
};

}  // namespace ambrel
