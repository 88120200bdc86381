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

// The silence alarm's limits: a feed whose RMS level stays below `below`
// (dBFS) for `after` is silent.
struct SilenceLimits {
  double below = kSilenceBelow;
  Clock::duration after = kSilenceAfter;
};

// Measures one attempt of one feed, on the feed's thread. Once a run of
// packets gives a new level it writes it into levels, with how long the feed
// has been silent (at least 1 s while silent, however short the limit), and
// logs one line when the feed turns silent and one when its sound returns.
// Its end forgets levels' figures.
class FeedMeter {
 public:
  // label and channel name the feed in the log lines.
  FeedMeter(FeedLevels& levels, std::string label, int64_t channel, SilenceLimits limits);
  ~FeedMeter();
  FeedMeter(const FeedMeter&) = delete;
  FeedMeter& operator=(const FeedMeter&) = delete;

  // Takes the next packet sent, at now (times must not go backwards).
  void add(const OpusPacket& pkt, Clock::time_point now = Clock::now());

 private:
  FeedLevels& levels_;
  const std::string label_;
  const int64_t channel_;
  const SilenceLimits limits_;
  LevelMeter meter_;
  SilenceWatch silence_;
};

}  // namespace ambrel
