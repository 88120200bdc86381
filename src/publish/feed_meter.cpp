/*
 * Runs each packet a feed sends through the meter and acts only when a run ends. The new level
 * then goes to the shared figures and the silence watch, whose changes are logged. The figures are
 * separate atomics, so a reader can see a new RMS beside the previous peak.
 */
#include "publish/feed_meter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/log.h"

namespace ambrel {

void FeedLevels::show(FeedStatus& row) const {
  // Each atomic is loaded once, so the value tested for NaN is the one stored, even if the feed's
  // thread writes in between.
  const double r = rms, p = peak;
  if (!std::isnan(r)) row.Level = r;
  if (!std::isnan(p)) row.Peak = p;
  row.SilentSeconds = silentSeconds;
}

void FeedLevels::forget() {
  rms = std::numeric_limits<double>::quiet_NaN();
  peak = std::numeric_limits<double>::quiet_NaN();
  silentSeconds = 0;
}

void LevelViewers::looked(Clock::time_point now) {
  until_ = (now + kLevelsShownFor).time_since_epoch().count();
}

bool LevelViewers::looking(Clock::time_point now) const {
  return now.time_since_epoch().count() < until_;
}

FeedMeter::FeedMeter(FeedLevels& levels, std::string label, int64_t channel, SilenceLimits limits,
                     const LevelViewers& viewers)
    : levels_(levels),
      label_(std::move(label)),
      channel_(channel),
      limits_(limits),
      viewers_(viewers),
      silence_(limits.below, limits.after) {}

FeedMeter::~FeedMeter() { levels_.forget(); }

void FeedMeter::add(const OpusPacket& pkt, Clock::time_point now) {
  // Comes before the add because the meter picks its run length on a period's first packet.
  meter_.setShown(viewers_.looking(now));
  // A new level only once a run ends.
  if (!meter_.add(pkt.Data.data(), pkt.Data.size()) || !meter_.measured()) return;
  const Level level = *meter_.level();
  levels_.rms = level.rms;
  levels_.peak = level.peak;
  switch (silence_.update(level.rms, now)) {
    case SilenceWatch::Change::TurnedSilent:
      logf("feed {} (Dante channel {}) is silent: below {:g} dBFS for {:g} s", label_, channel_,
           limits_.below, std::chrono::duration<double>(limits_.after).count());
      break;
    case SilenceWatch::Change::SoundBack:
      logf("feed {} (Dante channel {}) has sound again", label_, channel_);
      break;
    case SilenceWatch::Change::None:
      break;
  }
  // Whole seconds round down: 300 ms of silence would give 0, which reads as not silent, hence the
  // minimum of 1.
  levels_.silentSeconds =
      silence_.silent()
          ? std::max<int64_t>(
                1, std::chrono::duration_cast<std::chrono::seconds>(silence_.silentFor(now)).count())
          : 0;
}

}  // namespace ambrel
