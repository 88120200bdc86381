// The level of one live feed as its status row shows it, and the silence
// alarm's log lines: a FeedMeter measures the packets a feed sends (with
// LevelMeter and SilenceWatch, publish/level.h) and writes its figures into
// the feed's FeedLevels, which Status reads from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "base/context.h"
#include "capture/capture.h"
#include "publish/level.h"
#include "records/status.h"

namespace ambrel {

// The level figures of one feed. Written by the feed's own thread while an
// attempt is live, read by any thread.
struct FeedLevels {
  // dBFS of the meter's latest run (LevelMeter), NaN when not known.
  std::atomic<double> rms{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<double> peak{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<int64_t> silentSeconds{0};  // SilenceWatch::silentFor, whole seconds

  // Copies the figures that are known into row's Level, Peak and SilentSeconds.
  void show(FeedStatus& row) const;
  // Back to not known, and not silent.
  void forget();
};

// How long the settings page counts as showing the levels after it last
// asked for them (it asks every second while open).
inline constexpr Clock::duration kLevelsShownFor = std::chrono::seconds(5);

// Whether anyone looks at the feeds' levels: the settings page says so each
// time it asks for them. Feeds measure them in detail only then (kShownRun,
// publish/level.h). Any thread.
class LevelViewers {
 public:
  // Someone looked at now: levels count as shown until now + kLevelsShownFor.
  void looked(Clock::time_point now = Clock::now());
  bool looking(Clock::time_point now) const;

 private:
  std::atomic<Clock::rep> until_{std::numeric_limits<Clock::rep>::min()};
};

// The silence alarm's limits: a feed whose RMS level stays below `below`
// (dBFS) for `after` is silent.
struct SilenceLimits {
  double below = kSilenceBelow;
  Clock::duration after = kSilenceAfter;
};

// Measures one attempt of one feed, on the feed's thread, in detail while
// viewers look (LevelMeter::setShown). Once a run of packets gives a new
// level it writes it into levels, with how long the feed has been silent (at
// least 1 s while silent, however short the limit), and logs one line when
// the feed turns silent and one when its sound returns. Its end forgets
// levels' figures.
class FeedMeter {
 public:
  // label and channel name the feed in the log lines. viewers must outlive
  // the meter.
  FeedMeter(FeedLevels& levels, std::string label, int64_t channel, SilenceLimits limits,
            const LevelViewers& viewers);
  ~FeedMeter();
  FeedMeter(const FeedMeter&) = delete;
  FeedMeter& operator=(const FeedMeter&) = delete;

  // Takes the next packet sent, at now (times must not go backwards).
  void add(const OpusPacket& pkt, Clock::time_point now = Clock::now());
  // How many packets it has decoded so far (LevelMeter::decoded).
  int64_t decoded() const { return meter_.decoded(); }

 private:
  FeedLevels& levels_;
  const std::string label_;
  const int64_t channel_;
  const SilenceLimits limits_;
  const LevelViewers& viewers_;
  LevelMeter meter_;
  SilenceWatch silence_;
};

}  // namespace ambrel
